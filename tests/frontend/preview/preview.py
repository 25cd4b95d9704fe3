# Shows one page of the front end in a WebKitGTK window, served from app://localhost/
# with the application's content security policy, over a scripted stand-in for the
# shell's bridge (fake_bridge.js), and plays a scenario: JavaScript steps, waits, X
# input through xdotool and screenshots. For looking at the pages before the shell
# runs them; see shots.sh.
#   preview.py <page> <width> <height> <scenario> <out dir>
import os, subprocess, sys
import gi
gi.require_version("WebKit2", "4.1"); gi.require_version("Gtk", "3.0"); gi.require_version("Soup", "3.0")
from gi.repository import WebKit2, Gtk, Gio, GLib, Soup

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.environ.get("ROOT", os.path.join(HERE, "../../../frontend")))
CSP = "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:"
page, w, h, scenario, outdir = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]

def serve(req):
    path = req.get_path()
    full = os.path.normpath(os.path.join(ROOT, path.lstrip("/")))
    if not full.startswith(ROOT + os.sep) or not os.path.isfile(full):
        req.finish_error(GLib.Error("not found")); return
    data = open(full, "rb").read()
    stream = Gio.MemoryInputStream.new_from_bytes(GLib.Bytes.new(data))
    resp = WebKit2.URISchemeResponse.new(stream, len(data))
    ctype = {"js": "text/javascript", "css": "text/css", "html": "text/html"}[full.rsplit(".",1)[1]]
    resp.set_content_type(ctype + "; charset=utf-8")
    hd = Soup.MessageHeaders.new(Soup.MessageHeadersType.RESPONSE)
    hd.append("Content-Security-Policy", CSP)
    resp.set_http_headers(hd)
    req.finish_with_response(resp)

ctx = WebKit2.WebContext.get_default()
ctx.register_uri_scheme("app", serve)
sm = ctx.get_security_manager()
sm.register_uri_scheme_as_secure("app"); sm.register_uri_scheme_as_cors_enabled("app")
ucm = WebKit2.UserContentManager()
bridge = open(os.path.join(HERE, "fake_bridge.js")).read() + os.environ.get("PATCH", "")
ucm.add_script(WebKit2.UserScript.new(bridge, WebKit2.UserContentInjectedFrames.TOP_FRAME, WebKit2.UserScriptInjectionTime.START, None, None))
view = WebKit2.WebView.new_with_user_content_manager(ucm)
view.get_settings().set_enable_write_console_messages_to_stdout(True)
win = Gtk.Window(); win.set_default_size(w, h); win.add(view); win.show_all()
if page == "widget.html":
    # The widget's page is transparent; a desktop-like colour shows the pill's edges.
    gi.require_version("Gdk", "3.0"); from gi.repository import Gdk
    colour = Gdk.RGBA(); colour.parse("#7f99b3"); view.set_background_color(colour)

steps = [l for l in open(scenario).read().split("\n---\n") if l.strip()]
def run(i):
    if i >= len(steps):
        Gtk.main_quit(); return False
    step = steps[i]
    if step.startswith("SHOT "):
        name = step.split()[1]
        gi.require_version("GdkX11", "3.0"); from gi.repository import GdkX11  # noqa: F401
        xid = win.get_window().get_xid()
        subprocess.run(["import", "-window", str(xid), os.path.join(outdir, name + ".png")])
        GLib.timeout_add(50, run, i + 1)
    elif step.startswith("SH "):
        subprocess.run(step[3:].replace("XID", str(win.get_window().get_xid())), shell=True)
        GLib.timeout_add(100, run, i + 1)
    elif step.startswith("WAIT "):
        GLib.timeout_add(int(step.split()[1]), run, i + 1)
    else:
        def done(v, res):
            try:
                val = v.evaluate_javascript_finish(res)
                if not val.is_undefined(): print("JS>", val.to_string())
            except Exception as e:
                print("JS ERROR", e)
            GLib.timeout_add(100, run, i + 1)
        view.evaluate_javascript(step, -1, None, None, None, done)
    return False

def loaded(v, ev):
    if ev == WebKit2.LoadEvent.FINISHED:
        GLib.timeout_add(300, run, 0)
view.connect("load-changed", loaded)
view.load_uri("app://localhost/" + page)
GLib.timeout_add(30000, Gtk.main_quit)
Gtk.main()
