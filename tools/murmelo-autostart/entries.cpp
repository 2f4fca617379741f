/*
 * Produces random desktop autostart entries as text, mixing well-formed ones with odd or broken
 * variants. A call to next() has body() choose and shuffle the key lines, and body() has
 * execValue() build each command line from separately quoted words; next() then adds the group
 * header and file-level oddities. All randomness comes from the shared rng_, so the order of the
 * draws decides the text. @ROOT@ stays in the output unexpanded.
 */
#include "entries.hpp"

#include <string_view>

namespace murmelo_autostart {

std::string EntryMaker::next() {
  const std::vector<std::string> lines = body();
  std::string text;
  if (chance(0.04)) text += "\xef\xbb\xbf";
  if (chance(0.04)) text += "# written by hand\n";
  if (chance(0.03)) text += "[Other Group]\nKey=value\n";
  text += chance(0.01) ? "[Desktop Entry\n" : "[Desktop Entry]\n";
  for (const std::string& line : lines) text += line + "\n";
  // Runs last so that it covers every newline, including one inside a continued Exec value.
  if (chance(0.08)) {
    std::string crlf;
    for (const char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    text = crlf;
  }
  return text;
}

// Every call advances rng_, so adding, removing or moving one changes what all later draws give
// from the same starting state.
bool EntryMaker::chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }

// One argument as a person may quote it on the Exec line.
std::string EntryMaker::quoted(const std::string& word) {
  switch (rng_() % 6) {
    case 0:
    case 1: return word;
    case 2: return "'" + word + "'";
    case 3: {
      std::string out = "\"";
      for (const char c : word) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
        out += c;
      }
      return out + "\"";
    }
    // Unlike the case above, inner characters stay bare: /srv/a"b becomes "/srv/a"b", with an
    // unbalanced quote.
    case 4: return "\"" + word + "\"";
    default: {
      std::string out;
      for (const char c : word) {
        if (std::string_view(" '\"\\$#").find(c) != std::string_view::npos) out += '\\';
        out += c;
      }
      return out;
    }
  }
}

// An element of words may hold an option together with its value, so the two stay adjacent when a
// field code is inserted later.
std::string EntryMaker::execValue() {
  std::vector<std::string> words;
  const std::vector<std::string> programs = {
      "@ROOT@/bin/murmelo",    "@ROOT@/bin/murmelo", "@ROOT@/bin/murmelo",  "murmelo",
      "@ROOT@/my bin/murmelo", "@ROOT@/bin/other",   "/nonexistent/murmelo"};
  words.push_back(quoted(pick(programs)));
  const std::vector<std::string> folders = {
      "/srv/models",      "/srv/My Models", "/srv/it's",        "/srv/50%",   "/srv/a\"b",  "models/v3",     "~/models",
      "/srv/caf\xc3\xa9", "/srv/\xff",      "/srv/back\\slash", "/srv/$HOME", "/srv/#hash", "/srv/tab\there"};
  if (chance(0.03)) words.emplace_back("--");
  if (chance(0.85)) {
    const std::string folder = pick(folders);
    switch (rng_() % 20) {
      case 0: words.push_back("--models"); break;
      case 1: words.push_back("--models ''"); break;
      case 2:
      case 3:
      case 4: words.push_back(quoted("--models=" + folder)); break;
      default: words.push_back("--models " + quoted(folder));
    }
    if (chance(0.05)) words.push_back("--models " + quoted(pick(folders)));
  }
  if (chance(0.05)) words.emplace_back("extra");
  if (chance(0.03)) words.emplace_back("--bogus");
  if (chance(0.02)) words.emplace_back("--help");
  if (chance(0.02)) words.emplace_back("--add-to-glossary");
  if (chance(0.12)) {
    const std::string code = pick(std::vector<std::string>{"%U", "%f", "%c", "%k", "%i", "%%", "%u"});
    // The offset runs from 1 to words.size(), so the code never precedes the program but may land
    // at the end: three words give offsets 1 to 3.
    words.insert(words.begin() + 1 + static_cast<long>(rng_() % words.size()), code);
  }
  std::string line;
  for (const std::string& word : words) line += (line.empty() ? "" : " ") + word;
  if (chance(0.05)) line += "%";
  // The key file's own escape for a backslash, which people often leave out.
  const bool escaped = chance(0.85);
  std::string value;
  for (const char c : line) {
    if (c == '\t') {
      value += "\\t";
      continue;
    }
    value += c;
    if (c == '\\' && escaped) value += '\\';
  }
  if (chance(0.05)) {
    // Splits the value at its last space with a backslash and a newline; a value without spaces
    // stays whole.
    if (const auto blank = value.rfind(' '); blank != std::string::npos) value.replace(blank, 1, " \\\n  ");
  }
  return value;
}

std::vector<std::string> EntryMaker::body() {
  std::vector<std::string> lines;
  if (chance(0.93)) lines.push_back(chance(0.98) ? "Type=Application" : "Type=Link");
  lines.push_back("Name=Murmelo");
  lines.push_back("Exec=" + execValue());
  if (chance(0.04)) lines.push_back("Exec=" + execValue());
  const std::vector<std::string> booleans = {"true", "false", "True", "False", "1", "0", "yes", "TRUE", "", "bogus"};
  if (chance(0.08)) lines.push_back("Hidden=" + pick(booleans));
  if (chance(0.12)) lines.push_back("X-GNOME-Autostart-enabled=" + pick(booleans));
  const std::vector<std::string> lists = {"GNOME;", "KDE;", "XFCE;GNOME;", "", "ubuntu", "GNOME"};
  if (chance(0.06)) lines.push_back("OnlyShowIn=" + pick(lists));
  if (chance(0.06)) lines.push_back("NotShowIn=" + pick(lists));
  if (chance(0.06)) {
    lines.push_back("TryExec=" + pick(std::vector<std::string>{"", "@ROOT@/bin/murmelo", "murmelo", "/nonexistent"}));
  }
  if (chance(0.12)) {
    lines.push_back("Path=" + pick(std::vector<std::string>{"@ROOT@/work", "rel", "missing", "/nonexistent", "", "~",
                                                            "@ROOT@/work/"}));
  }
  // A lone 0xE9 byte is Latin-1, not valid UTF-8, unlike the two-byte é among the folders.
  if (chance(0.03)) lines.push_back("Comment=caf\xe9");
  if (chance(0.02)) lines.emplace_back("X-GNOME-Autostart-Phase=Applications");
  if (chance(0.02)) lines.emplace_back("X-systemd-skip=true");
  if (chance(0.03)) lines.emplace_back("just words");
  if (chance(0.04)) lines.emplace_back("Terminal=false");
  // Anywhere after the Type line.
  for (std::size_t i = lines.size() - 1; i > 1; --i) std::swap(lines[i], lines[1 + rng_() % i]);
  return lines;
}

}  // namespace murmelo_autostart
