(() => {
  const handlers = {};
  const sent = [];
  const replies = {};
  const lang = (code, name, spoken, installed, size) => ({ code, name, spoken, installed, size });
  const state = {
    status: {
      brenvik_installed: true, brenvik_ready: true, brenvik_size: 16919407,
      languages: [lang("en","English",true,true,0), lang("de","German",true,true,301021128), lang("fr","French",true,false,132057360),
        lang("es","Spanish",true,false,174884288), lang("it","Italian",true,false,174851004), lang("nl","Dutch",true,false,141449364),
        lang("pl","Polish",false,false,133387110), lang("ar","Arabic",true,false,744413496)],
      downloading: [],
    },
    dictation: { enabled: true, default_mode: "spoken", accessibility: false, shortcut_error: null, shortcuts: ["Alt+Space", "Alt+Shift+Space"] },
  };
  window.__fake = { handlers, sent, replies, state,
    emit(event, payload) { (handlers[event] || []).forEach((h) => h(payload)); },
  };
  window.brenvik = {
    invoke(command, args) {
      sent.push([command, args]);
      if (replies[command]) return replies[command](args);
      if (command === "get_status") return Promise.resolve(JSON.parse(JSON.stringify(state.status)));
      if (command === "get_dictation") return Promise.resolve(state.dictation);
      if (command === "translate_text") return Promise.resolve("[" + args.to + "] " + args.text);
      return Promise.resolve(null);
    },
    listen(event, handler) { (handlers[event] ||= []).push(handler); return Promise.resolve(() => {}); },
    openFile() { return Promise.resolve("/home/ana/talk.wav"); },
    writeText() { return Promise.resolve(); },
  };
})();
