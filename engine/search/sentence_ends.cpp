/*
 * Decides from a word and the one after it whether a sentence stops there. Closing quotes and
 * brackets are peeled off the word first, then its last mark picks the rule: an exclamation or
 * question mark, or a full stop that stood inside such closing marks, needs just a capital next,
 * while a bare full stop must also pass the abbreviation and initialism checks. The caller fetches
 * the list for its language once and hands it in with each query. Nothing is kept between calls,
 * and the lists are constants searched as plain text.
 */
#include "engine/search/sentence_ends.h"

#include <cstdint>
#include <string>

namespace velmor {
namespace {

// Each literal ends in a space so that the joined text keeps its separators; without one, two
// entries would fuse and neither would be found. The numbers 1 to 99 are entries here, so "3."
// before "Mai" does not end a sentence, while "100." before a capital does.
constexpr std::string_view kGermanList =
    " A B C D E F G H I J K L M N O P Q R S T U V W X Y Z a b c d e f g h i j k l m n o p "
    "q r s t u v w x y z I II III IV V VI VII VIII IX X XI XII XIII XIV XV XVI XVII XVIII "
    "XIX XX i ii iii iv v vi vii viii ix x xi xii xiii xiv xv xvi xvii xviii xix xx Adj "
    "Adm Adv Asst Bart Bldg Brig Bros Capt Cmdr Col Comdr Con Corp Cpl DR Dr Ens Gen Gov "
    "Hon Hosp Insp Lt MM MR MRS MS Maj Messrs Mlle Mme Mr Mrs Ms Msgr Op Ord Pfc Ph Prof "
    "Pvt Rep Reps Res Rev Rt Sen Sens Sfc Sgt Sr St Supt Surg Mio Mrd bzw v vs usw d.h z.B "
    "u.a etc Mrd MwSt ggf d.J D.h m.E vgl I.F z.T sogen ff u.E g.U g.g.A c.-à-d Buchst "
    "u.s.w sog u.ä Std evtl Zt Chr u.U o.ä Ltd b.A z.Zt spp sen SA k.o jun i.H.v dgl "
    "dergl Co zzt usf s.p.a Dkr Corp bzgl BSE No Nos Art Nr pp ca Ca 1 2 3 4 5 6 7 8 9 10 "
    "11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 26 27 28 29 30 31 32 33 34 35 36 37 38 "
    "39 40 41 42 43 44 45 46 47 48 49 50 51 52 53 54 55 56 57 58 59 60 61 62 63 64 65 66 "
    "67 68 69 70 71 72 73 74 75 76 77 78 79 80 81 82 83 84 85 86 87 88 89 90 91 92 93 94 "
    "95 96 97 98 99 ";

// The lowercase letters start at b: "a." can end a French sentence, while "b." cannot unless it is
// the last word.
constexpr std::string_view kFrenchList =
    " A B C D E F G H I J K L M N O P Q R S T U V W X Y Z b c d e f g h i j k l m n o p q "
    "r s t u v w x y z A.C.N A.M art ann apr av auj lib B.P boul ca c.-à-d cf ch.-l chap "
    "contr C.P.I C.Q.F.D C.N C.N.S C.S dir éd e.g env al etc E.V ex fasc fém fig fr hab "
    "ibid id i.e inf LL.AA LL.AA.II LL.AA.RR LL.AA.SS L.D LL.EE LL.MM LL.MM.II.RR loc.cit "
    "masc MM ms N.B N.D.A N.D.L.R N.D.T n/réf NN.SS N.S N.D N.P.A.I p.c.c pl pp p.ex p.j "
    "P.S R.A.S R.-V R.P R.I.P SS S.S S.A S.A.I S.A.R S.A.S S.E sec sect sing S.M S.M.I.R "
    "sq sqq suiv sup suppl tél T.S.V.P vb vol vs X.O Z.I ";

constexpr std::string_view kSpanishList =
    " A B C D E F G H I J K L M N O P Q R S T U V W X Y Z A.C Apdo Av Bco CC.AA Da Dep Dn "
    "Dr Dra EE.UU Excmo FF.CC Fil Gral J.C Let Lic N.B P.D P.V.P Prof Pts Rte S.A S.A.R "
    "S.E S.L S.R.C Sr Sra Srta Sta Sto T.V.E Tel Ud Uds V.B V.E Vd Vds a/c adj admón afmo "
    "apdo av c c.f c.g cap cm cta dcha doc ej entlo esq etc f.c gr grs izq kg km mg mm "
    "núm p p.a p.ej ptas pág págs q.e.g.e q.e.s.m s s.s.s vid vol ";

constexpr std::string_view kItalianList =
    " A B C D E F G H I J K L M N O P Q R S T U V W X Y Z Adj Adm Adv Amn Arch Asst Avv "
    "Bart Bcc Bldg Brig Bros C.A.P C.P Capt Cc Cmdr Co Col Comdr Con Corp Cpl DR Dott Dr "
    "Drs Egr Ens Gen Geom Gov Hon Hosp Hr Id Ing Insp Lt MM MR MRS MS Maj Messrs Mlle Mme "
    "Mo Mons Mr Mrs Ms Msgr N.B Op Ord P.S P.T Pfc Ph Prof Pvt RP RSVP Rag Rep Reps Res "
    "Rev Rif Rt S.A S.B.F S.P.M S.p.A S.r.l Sen Sens Sfc Sgt Sig Sigg Soc Spett Sr St Supt "
    "Surg V.P a.c acc all banc c.a c.c.p c.m c.p c.s c.v corr dott e.p.c ecc es fatt gg "
    "int lett ogg on p.c p.c.c p.es p.f p.r p.v post pp racc ric s.n.c seg sgg ss tel u.s "
    "v.r v.s v vs i.e rev e.g Nos Nr No# Art# pp# ";

constexpr std::string_view kDutchList =
    " A B C D E F G H I J K L M N O P Q R S T U V W X Y Z bacc bc bgen c.i dhr dr dr.h.c "
    "drs drs ds eint fa Fa fam gen genm ing ir jhr jkvr jr kand kol lgen lkol Lt maj Mej "
    "mevr Mme mr mr Mw o.b.s plv prof ritm tint Vz Z.D Z.D.H Z.E Z.Em Z.H Z.K.H Z.K.M Z.M "
    "z.v a.g.v bijv bijz bv d.w.z e.c e.g e.k ev i.p.v i.s.m i.t.t i.v.m m.a.w m.b.t m.b.v "
    "m.h.o m.i m.i.v v.w.t Nrs nrs Nr# nr# ";

constexpr std::string_view kPolishList =
    " adw afr akad al Al am amer arch art Art artyst astr austr bałt bdb bł bm br bryg "
    "bryt centr ces chem chiń chir c.k c.o cyg cyw cyt czes czw cd Cd czyt ćw ćwicz daw "
    "dcn dekl demokr det diec dł dn dot dol dop dost dosł h.c ds dst duszp dypl egz ekol "
    "ekon elektr em ew fab farm fot fr gat gastr geogr geol gimn głęb gm godz górn gosp "
    "gr gram hist hiszp hr Hr hot id in im iron jn kard kat katol k.k kk kol kl k.p.a kpc "
    "k.p.c kpt kr k.r krak k.r.o kryt kult laic łac niem woj nb np Nb Np pol pow m.in pt "
    "ps Pt Ps cdn jw ryc rys Ryc Rys tj tzw Tzw tzn zob ang ub ul pw pn pl al k n ww wł "
    "ur zm żyd żarg żyw wył bp bp wyst tow Tow o sp Sp st spółdz Spółdz społ "
    "spółgł stoł stow Stoł Stow zn zew zewn zdr zazw zast zaw zał zal zam zak zakł "
    "zagr zach adw Adw lek Lek med mec Mec doc Doc dyw dyr Dyw Dyr inż Inż mgr Mgr dh dr "
    "Dh Dr p P red Red prof prok Prof Prok hab płk Płk nadkom Nadkom podkom Podkom ks Ks "
    "gen Gen por Por reż Reż przyp Przyp śp św śW Śp Św ŚW szer Szer tel poz pok "
    "oo oO Oo OO najśw Najśw A B C D E F G H I J K L M N O P Q R S T U V W X Y Z Ś Ć "
    "Ż Ź Dz nr# Nr# pkt# str# tab# Tab# ust# par# r# l# s# ";

// May is absent from the months, so "May." before a capital ends a sentence and "Dec." does not.
// "No#" holds back the end in "No. 5" but not in "No. Then".
constexpr std::string_view kDefaultList =
    " A B C D E F G H I J K L M N O P Q R S T U V W X Y Z Adj Adm Adv Asst Bart Bldg Brig "
    "Bros Capt Cmdr Col Comdr Con Corp Cpl DR Dr Drs Ens Gen Gov Hon Hr Hosp Insp Lt MM MR "
    "MRS MS Maj Messrs Mlle Mme Mr Mrs Ms Msgr Op Ord Pfc Ph Prof Pvt Rep Reps Res Rev Rt "
    "Sen Sens Sfc Sgt Sr St Supt Surg v vs i.e rev e.g Rs Nos Nr Jan Feb Mar Apr Jun Jul "
    "Aug Sep Oct Nov Dec No# Art# pp# ";
struct Utf8Char {
  uint32_t code;
  size_t length;
};

// Lead-byte decoding without validation of continuation bytes. A sequence cut off by the
// end of the text is its lead byte alone and decodes as U+FFFD, so a stray lead byte
// such as 0xC3 never passes for a letter.
Utf8Char decode_utf8(std::string_view text, size_t at) {
  // The cast keeps bytes from 0x80 up positive where char is signed; the masks and comparisons
  // below rely on that. Callers must pass `at` below the text's size.
  const auto b = [&](size_t i) { return static_cast<uint8_t>(text[at + i]); };
  const uint8_t lead = b(0);
  size_t length = 4;
  if (lead < 0x80) return {lead, 1};
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
  }
  // The returned length is at least 1, so the loops that step by it come to an end even on broken
  // text.
  if (text.size() - at < length) return {0xFFFD, 1};
  uint32_t code = 0;
  if (length == 2) {
    // For example C3 89 gives 3 << 6 | 9 = 0xC9, the letter É.
    code = (lead & 0x1Fu) << 6 | (b(1) & 0x3Fu);
  } else if (length == 3) {
    code = (lead & 0x0Fu) << 12 | (b(1) & 0x3Fu) << 6 | (b(2) & 0x3Fu);
  } else {
    code = (lead & 0x07u) << 18 | (b(1) & 0x3Fu) << 12 | (b(2) & 0x3Fu) << 6 | (b(3) & 0x3Fu);
  }
  return {code, length};
}

// Covers ASCII, Latin-1 and Latin Extended-A. Case alternates there, but the parity flips: Ś
// (0x15A) is even, Ł (0x141) is odd, so the ranges must stay split. 0xD7 is the multiplication
// sign. Letters of other scripts, such as Greek or Cyrillic, count as not uppercase.
bool is_uppercase_letter(uint32_t c) {
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= 0xC0 && c <= 0xDE) return c != 0xD7;
  if (c >= 0x100 && c <= 0x137) return c % 2 == 0;
  if (c >= 0x139 && c <= 0x148) return c % 2 == 1;
  if (c >= 0x14A && c <= 0x177) return c % 2 == 0;
  return c == 0x178 || c == 0x179 || c == 0x17B || c == 0x17D;
}

// The straight quotes 0x22 and 0x27 appear both here and among the closing marks, because their
// direction cannot be told from the character.
bool is_opening_char(uint32_t c) {
  switch (c) {
    case 0x20:
    case 0x22:
    case 0x27:
    case 0x28:
    case 0x5B:
    case 0xA1:
    case 0xAB:
    case 0xBF:
    case 0x2018:
    case 0x201B:
    case 0x201C:
    case 0x201F:
    case 0x2039:
      return true;
    default:
      return false;
  }
}

// The percent sign is included, so a word such as "50%" is judged by the 0 before it and ends no
// sentence inside the list.
bool is_closing_char(uint32_t c) {
  switch (c) {
    case 0x22:
    case 0x25:
    case 0x27:
    case 0x29:
    case 0x5D:
    case 0xBB:
    case 0x2019:
    case 0x201D:
    case 0x203A:
      return true;
    default:
      return false;
  }
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Start of the last character of a non-empty text, by the same forward decoding the
// rest of the rules use, so a truncated tail is judged consistently.
size_t last_char_start(std::string_view text) {
  size_t at = 0;
  size_t last = 0;
  while (at < text.size()) {
    last = at;
    at += decode_utf8(text, at).length;
  }
  return last;
}

// Bytes that belong to the stem of an abbreviation: letters, digits, any non-ASCII
// byte, full stops and hyphens.
bool is_stem_byte(uint8_t b) {
  return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b >= 0x80 ||
         b == '.' || b == '-';
}

// True when every character of `text` is an uppercase letter or a hyphen.
bool all_uppercase_or_hyphen(std::string_view text) {
  // An empty text would pass, so the caller checks that something follows the last inner full
  // stop.
  size_t at = 0;
  while (at < text.size()) {
    const Utf8Char ch = decode_utf8(text, at);
    if (ch.code != '-' && !is_uppercase_letter(ch.code)) return false;
    at += ch.length;
  }
  return true;
}

// Handles a word that ends in a bare full stop. The checks that veto an end come first and the
// look at the next word last; passing them all means the sentence ends.
bool full_stop_ends_sentence(std::string_view text, std::string_view next, std::string_view list) {
  // `e` is the length without the trailing full stops, so "etc..." is looked up as "etc". A word
  // made of full stops alone leaves the stem empty and skips the abbreviation checks.
  size_t e = text.size();
  while (e > 0 && text[e - 1] == '.') --e;
  std::string_view stem;
  if (e > 0) {
    size_t s = e;
    while (s > 0 && is_stem_byte(static_cast<uint8_t>(text[s - 1]))) --s;
    // The stem runs back to the first byte that cannot belong to it: "(Dr." gives "Dr", and "z.B."
    // gives "z.B" with its inner full stop, the way the lists spell it.
    stem = text.substr(s, e - s);
    if (!stem.empty() && is_abbreviation(list, stem, false)) return false;
    // Catches initialisms that no list names. In "U.S." the part after the last inner full stop is
    // "S", in "J.-P." it is "-P"; both hold just capitals and hyphens, so the word does not end a
    // sentence. "3.14." leaves "14" and goes on.
    const size_t q = text.substr(0, e).rfind('.');
    if (q != std::string_view::npos && q + 1 < e &&
        all_uppercase_or_hyphen(text.substr(q + 1, e - q - 1)))
      return false;
  }
  if (!starts_with_capital(next, true)) return false;
  // Entries marked with # are consulted here, once the next word is known to start with a digit.
  // "No." before "5" finds "No#" and gives false; "rained." before "12" finds nothing and gives
  // true.
  if (!next.empty() && is_ascii_digit(next[0]))
    return stem.empty() || !is_abbreviation(list, stem, true);
  return true;
}

}  // namespace

// The code must match exactly, including case. The views point at static text and stay valid for
// the whole run.
std::string_view abbreviations_for_language(std::string_view code) {
  if (code == "de") return kGermanList;
  if (code == "fr") return kFrenchList;
  if (code == "es") return kSpanishList;
  if (code == "it") return kItalianList;
  if (code == "nl") return kDutchList;
  if (code == "pl") return kPolishList;
  return kDefaultList;
}

bool is_abbreviation(std::string_view list, std::string_view word, bool before_number) {
  // The spaces on both sides force a whole-entry match: "Ma" is searched as " Ma " and does not
  // hit "Maj". The comparison is case-sensitive, which is why some lists carry an entry in two
  // spellings.
  std::string needle;
  needle.reserve(word.size() + 3);
  needle += ' ';
  needle += word;
  if (before_number) needle += '#';
  needle += ' ';
  return list.find(needle) != std::string_view::npos;
}

bool starts_with_capital(std::string_view text, bool allow_digit) {
  size_t at = 0;
  while (at < text.size()) {
    const Utf8Char ch = decode_utf8(text, at);
    // The first character that is not an opening mark settles the answer, so "(«Été" gives true
    // and "(été" gives false. A text that is empty or made up of opening marks falls through to
    // false.
    if (!is_opening_char(ch.code)) {
      if (is_uppercase_letter(ch.code)) return true;
      return allow_digit && ch.code >= '0' && ch.code <= '9';
    }
    at += ch.length;
  }
  return false;
}

bool word_ends_sentence(const std::vector<EngineWord> &words, size_t index, std::string_view list) {
  if (index >= words.size()) return false;
  std::string_view text = words[index].text;
  // The last word closes the final sentence whatever its punctuation; this has to precede any look
  // at words[index + 1].
  if (index + 1 == words.size()) return !text.empty();
  if (text.empty()) return false;
  const std::string_view next = words[index + 1].text;

  bool stripped = false;
  for (;;) {
    // One closing character is dropped per turn: a word ending in .") loses the bracket, then the
    // quote, and leaves the full stop as its tail.
    const size_t last = last_char_start(text);
    if (!is_closing_char(decode_utf8(text, last).code)) break;
    // The word consisted of closing marks alone, so no mark is left to judge; returning here also
    // keeps the text non-empty for back() below.
    if (last == 0) return false;
    text = text.substr(0, last);
    stripped = true;
  }

  const char tail = text.back();
  // A full stop inside closing marks skips the abbreviation list, so "(etc.)" before a capital
  // ends a sentence. A digit next is not enough in this branch, unlike for a bare full stop. Only
  // ASCII marks are recognised: the last byte of a multi-byte character cannot equal one of them.
  if (tail == '!' || tail == '?' || (tail == '.' && stripped))
    return starts_with_capital(next, false);
  if (tail == '.') return full_stop_ends_sentence(text, next, list);
  return false;
}

}  // namespace velmor
