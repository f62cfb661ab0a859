// Tests of the shell's parts that need no running program: the command
// line, the banner, the choice of the phone-access address, the browser
// command and the page tree.

#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/linetally/banner.h"
#include "cmd/linetally/browser.h"
#include "cmd/linetally/embedded_files.h"
#include "cmd/linetally/flags.h"
#include "cmd/linetally/network_ip.h"
#include "cmd/linetally/static_files.h"
#include "cmd/linetally/trimmed_source.h"

namespace linetally::shell {
namespace {

// Each case lists the arguments and the port, version flag and state directory ParseArgs must
// yield. With no arguments these are 8080, false and "". The port is not range-checked here, so
// 70000 and -1 pass through, and "0x10" is read as 16. A repeated flag keeps its last value.
// Parsing stops at the first word that is not an option, and "--" or a lone "-" also ends it, so a
// later "-version" stays false.
TEST(FlagsTest, AcceptedForms) {
  const struct {
    std::vector<std::string> args;
    int64_t port;
    bool version;
    std::string state_dir;
  } cases[] = {
      {{}, 8080, false, ""},
      {{"-port", "9090"}, 9090, false, ""},
      {{"-port=9090"}, 9090, false, ""},
      {{"--port", "9090"}, 9090, false, ""},
      {{"--port=0x10"}, 16, false, ""},
      {{"-port", "70000"}, 70000, false, ""},  // range is the server's business
      {{"-port", "-1"}, -1, false, ""},
      {{"-version"}, 8080, true, ""},
      {{"-version=false"}, 8080, false, ""},
      {{"-version=1", "-state-dir", "/x y"}, 8080, true, "/x y"},
      {{"-state-dir="}, 8080, false, ""},
      {{"-port", "1", "-port", "2"}, 2, false, ""},
      // Everything after the first word that is not an option is ignored.
      {{"-port", "1", "serve", "-port", "2", "-bogus"}, 1, false, ""},
      {{"--", "-version"}, 8080, false, ""},
      {{"-", "-version"}, 8080, false, ""},
  };
  for (const auto& c : cases) {
    std::string joined;
    // Each argument is wrapped in brackets so failure messages show empty or spaced arguments,
    // e.g. [-state-dir=] or [/x y].
    for (const std::string& a : c.args) joined += "[" + a + "]";
    ParseOutcome outcome = ParseArgs(c.args);
    // A failed parse ends the test with ParseArgs's own error text instead of comparing the
    // options it left behind.
    ASSERT_EQ(outcome.kind, ParseOutcome::Kind::kOk) << joined << ": " << outcome.error;
    EXPECT_EQ(outcome.options.port, c.port) << joined;
    EXPECT_EQ(outcome.options.version, c.version) << joined;
    EXPECT_EQ(outcome.options.state_dir, c.state_dir) << joined;
  }
}

// Each case gives the outcome kind and the exact error text. Help carries an empty error, even
// after a valid "-port 8081". 99999999999999999999 is beyond the int64 range, so it reports "value
// out of range" rather than "parse error". Three dashes and an empty name ("-=1") are syntax
// errors.
TEST(FlagsTest, ErrorsAndHelp) {
  const struct {
    std::vector<std::string> args;
    ParseOutcome::Kind kind;
    std::string error;
  } cases[] = {
      {{"-h"}, ParseOutcome::Kind::kHelp, ""},
      {{"--help"}, ParseOutcome::Kind::kHelp, ""},
      {{"-port", "8081", "-help"}, ParseOutcome::Kind::kHelp, ""},
      {{"-verbose"}, ParseOutcome::Kind::kError, "flag provided but not defined: -verbose"},
      {{"-port", "abc"}, ParseOutcome::Kind::kError, "invalid value \"abc\" for flag -port: parse error"},
      {{"-port=8o"}, ParseOutcome::Kind::kError, "invalid value \"8o\" for flag -port: parse error"},
      {{"-port", "99999999999999999999"}, ParseOutcome::Kind::kError,
       "invalid value \"99999999999999999999\" for flag -port: value out of range"},
      {{"-port"}, ParseOutcome::Kind::kError, "flag needs an argument: -port"},
      {{"-version=maybe"}, ParseOutcome::Kind::kError,
       "invalid boolean value \"maybe\" for -version: parse error"},
      {{"---port=1"}, ParseOutcome::Kind::kError, "bad flag syntax: ---port=1"},
      {{"-=1"}, ParseOutcome::Kind::kError, "bad flag syntax: -=1"},
  };
  for (const auto& c : cases) {
    ParseOutcome outcome = ParseArgs(c.args);
    // Failures are labelled with the first argument only; every case has at least one, so
    // c.args[0] always exists.
    EXPECT_EQ(outcome.kind, c.kind) << c.args[0];
    EXPECT_EQ(outcome.error, c.error) << c.args[0];
  }
}

// The order is checked by comparing the offsets of the three heading lines: port before state-dir
// before version. The boolean -version heading carries no type word. Its false default is not
// printed, while the port's 8080 is.
TEST(FlagsTest, UsageListsOptionsAlphabeticallyWithNonZeroDefaults) {
  std::string usage = Usage("linetally");
  EXPECT_TRUE(usage.starts_with("Usage of linetally:\n")) << usage;
  size_t port = usage.find("  -port int\n");
  size_t state_dir = usage.find("  -state-dir string\n");
  size_t version = usage.find("  -version\n");
  ASSERT_NE(port, std::string::npos) << usage;
  ASSERT_NE(state_dir, std::string::npos) << usage;
  ASSERT_NE(version, std::string::npos) << usage;
  EXPECT_LT(port, state_dir);
  EXPECT_LT(state_dir, version);
  EXPECT_NE(usage.find("HTTP server port (default 8080)\n"), std::string::npos) << usage;
  EXPECT_NE(usage.find("Show version and exit\n"), std::string::npos) << usage;
  EXPECT_EQ(usage.find("(default false)"), std::string::npos) << usage;
}

// Without a console the banner is two unstyled lines, and the URL and data directory are passed
// through verbatim, backslashes included.
TEST(BannerTest, PlainLinesWithoutAConsole) {
  EXPECT_EQ(
      FormatStartupBanner("http://localhost:9090", "C:\\ProgramData\\Tessaline\\linetally", false),
      "Tessaline Reader running at http://localhost:9090\n"
      "Data kept in C:\\ProgramData\\Tessaline\\linetally\n");
}

TEST(BannerTest, EightStyledLinesOnAConsole) {
  std::string url = "http://localhost:8080";
  EXPECT_EQ(FormatStartupBanner(url, "/home/qa/.tessaline/linetally", true),
            "\n"
            "  \033[1m\033[38;2;217;119;87mTessaline Reader\033[0m\n"
            "\n"
            "  Dashboard:  \033[1m\033[4m\033]8;;http://localhost:8080\033\\http://localhost:8080"
            "\033]8;;\033\\\033[0m\n"
            "  Data:       /home/qa/.tessaline/linetally\n"
            "\n"
            "  \033[2mPress Ctrl+C to stop.\033[0m\n"
            "\n");
}

// Fields are given in aggregate order: name, up, loopback, then raw address bytes (4 for IPv4, 16
// for IPv6).
platform::NetworkInterface iface(std::string name, bool up, bool loopback,
                                 std::vector<std::vector<uint8_t>> addresses) {
  return {std::move(name), up, loopback, std::move(addresses)};
}

std::vector<uint8_t> v6(std::initializer_list<uint8_t> last, bool mapped) {
  std::vector<uint8_t> a(16, 0);
  if (mapped) {
    a[10] = 0xFF;
    a[11] = 0xFF;
  } else {
    a[0] = 0xfe;
    a[1] = 0x80;
  }
  // Fills bytes 12 to 15; every call here passes exactly four bytes.
  std::copy(last.begin(), last.end(), a.begin() + 12);
  return a;
}

TEST(NetworkIPTest, ChoosesFirstQualifyingAddress) {
  const struct {
    const char* name;
    std::vector<platform::NetworkInterface> interfaces;
    std::string want;
  } cases[] = {
      {"nothing", {}, ""},
      {"loopback first is skipped",
       {iface("lo", true, true, {{127, 0, 0, 1}}), iface("eth0", true, false, {{192, 168, 1, 20}})},
       "192.168.1.20"},
      {"down adapter is skipped",
       {iface("wlan0", false, false, {{10, 0, 0, 7}}),
        iface("eth0", true, false, {{172, 16, 4, 2}})},
       "172.16.4.2"},
      {"link-local only", {iface("eth0", true, false, {{169, 254, 10, 1}})}, ""},
      {"ipv6 only", {iface("eth0", true, false, {v6({1, 2, 3, 4}, false)})}, ""},
      {"ipv4-mapped ipv6 counts",
       {iface("eth0", true, false, {v6({10, 1, 2, 3}, true)})},
       "10.1.2.3"},
      {"first listed adapter wins",
       {iface("tun0", true, false, {{100, 64, 0, 9}}),
        iface("eth0", true, false, {{192, 168, 0, 5}})},
       "100.64.0.9"},
      {"addresses in reported order after skips",
       {iface("eth0", true, false,
              {v6({0, 0, 0, 1}, false), {169, 254, 1, 1}, {8, 8, 4, 4}, {10, 0, 0, 1}})},
       "8.8.4.4"},
      {"127.0.0.1 on a non-loopback adapter qualifies",
       {iface("dummy0", true, false, {{127, 0, 0, 1}})},
       "127.0.0.1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ChooseNetworkIP(c.interfaces), c.want) << c.name;
  }
}

// With no variable the command is xdg-open plus the URL; "none" or an empty value gives an empty
// command. Any other value is used as the program, with the URL as its only argument.
TEST(BrowserTest, CommandFollowsTheBrowserVariable) {
  const std::string url = "http://localhost:8080";
  EXPECT_EQ(BrowserCommand(url, std::nullopt), (std::vector<std::string>{"xdg-open", url}));
  EXPECT_TRUE(BrowserCommand(url, std::string("none")).empty());
  EXPECT_TRUE(BrowserCommand(url, std::string("")).empty());
  EXPECT_EQ(BrowserCommand(url, std::string("/usr/bin/firefox")),
            (std::vector<std::string>{"/usr/bin/firefox", url}));
}

// Only files under "ui/" are kept, with that prefix removed. "uix/other.txt" is excluded, so the
// match is on the whole directory name, not a string prefix. Empty contents still make an entry. A
// missing directory gives an error of the form "open <dir>: file does not exist".
TEST(PageTreeTest, SubTreeStripsTheDirectory) {
  const EmbeddedFile files[] = {
      {"ui/app.js", ""}, {"ui/index.html", "<html>"}, {"uix/other.txt", "x"}, {"top.txt", "y"}};
  Result<FileTree> tree = SubTree(files, "ui");
  ASSERT_TRUE(tree);
  ASSERT_EQ(tree->size(), 2u);
  EXPECT_EQ(tree->at("index.html"), "<html>");
  EXPECT_EQ(tree->at("app.js"), "");

  Result<FileTree> missing = SubTree(files, "pages");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open pages: file does not exist");
}

// The pages (the dashboard, the report's own page) are their markup, style
// sheets and script modules: every file a page or a module names is embedded, every embedded module
// is used, and nothing else (a placeholder file, an editor's backup) is served.
TEST(PageTreeTest, TheProgramEmbedsThePageAndEveryModuleItNames) {
  // The first loop collects every file name that a page or module references and checks that each
  // is embedded. The second loop requires every non-page file to have been referenced. The
  // patterns only match names of lower-case letters and underscores, so a file named otherwise is
  // never counted as referenced and fails the second check.
  Result<FileTree> tree = SubTree(EmbeddedFiles(), "ui");
  ASSERT_TRUE(tree);
  ASSERT_EQ(tree->count("index.html"), 1u);
  ASSERT_EQ(tree->count("report.html"), 1u);
  const std::regex page_reference(R"re((?:href|src)="([a-z_]+\.(?:js|css))")re");
  // Relative imports put the file name in group 1; styleSheet('x.css') or markup('x.html') calls
  // put it in group 2.
  const std::regex module_reference(
      R"re((?:from |import |import\()'\./([a-z_]+\.js)'|(?:styleSheet|markup)\('([a-z_]+\.(?:css|html))'\))re");
  std::set<std::string> named;
  for (const auto& [name, content] : *tree) {
    EXPECT_FALSE(name.starts_with(".")) << name;
    EXPECT_TRUE(name.ends_with(".html") || name.ends_with(".css") || name.ends_with(".js")) << name;
    const std::regex& reference = name.ends_with(".html") ? page_reference : module_reference;
    // The regex iterators here run over std::string iterators, so the contents are copied into
    // one.
    std::string text(content);
    for (std::sregex_iterator it(text.begin(), text.end(), reference), end; it != end; ++it) {
      // Only one alternative of module_reference matches at a time, and page_reference always
      // fills group 1, so this picks the group that holds the name.
      const std::string target = (*it)[1].matched ? (*it)[1] : (*it)[2];
      named.insert(target);
      EXPECT_EQ(tree->count(target), 1u)
          << name << " names " << target << ", which is not embedded";
    }
  }
  for (const auto& [name, content] : *tree) {
    if (!name.ends_with(".html")) {
      EXPECT_EQ(named.count(name), 1u) << name << " is embedded but nothing loads it";
    }
  }
}

// Scripts lose whole-line comments, blank lines and indentation, CRLF becomes LF, and the output
// ends with a newline even when the input did not. A "//" inside a string on a code line stays.
// Style sheets lose block comments that open a line, even multi-line ones, but keep those after
// code. Markup keeps its comments and loses only blank lines and indentation. Other types are
// returned byte for byte.
TEST(PageTreeTest, ScriptsAndStyleSheetsLoseOnlyTheirComments) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"a.js", "// what it is\nimport { x } from './x.js';\n\n  // why\n  let a = 1;  // goes\n",
       "import { x } from './x.js';\nlet a = 1;\n"},
      {"a.js", "const url = 'http://h/';\r\n\t\tf('//not a comment');",
       "const url = 'http://h/';\nf('//not a comment');\n"},
      // A comment at the end stays where a quote or a slash before it could
      // make its "//" part of a string or a regular expression, and where it
      // holds the end of a block comment.
      {"a.js", "f(a); // x\ng('a'); // y\nh(/b/); // z\nk = a / b; // w\ncont(); // c */\n",
       "f(a);\ng('a'); // y\nh(/b/); // z\nk = a / b; // w\ncont(); // c */\n"},
      {"a.css", "/* one\n   two */\nbody {\n  margin: 0; /* kept */\n}\n",
       "body {\nmargin: 0; /* kept */\n}\n"},
      {"a.css", "  /* a */ .b { c: d; }\n", ".b { c: d; }\n"},
      {"a.html", "<!-- kept -->\n\n  <p>\n", "<!-- kept -->\n<p>\n"},
      {"a.png", "  \x89PNG\n\n", "  \x89PNG\n\n"},
  };
  for (const Case& c : cases) {
    // Three cases share the name "a.js", so the input is traced to tell failures apart.
    SCOPED_TRACE(c.in);
    EXPECT_EQ(TrimmedSource(c.name, c.in), c.out);
  }
}

// Trimming a script takes a line that starts with "//" for a comment; that
// holds while no template literal spans lines (an odd number of backticks).
TEST(PageTreeTest, NoScriptHasATemplateLiteralAcrossLines) {
  // Backticks are counted per line and the count resets at each newline. An odd count means a
  // template literal crosses a line break, where trimming could change its text or take a line
  // inside it for a comment.
  Result<FileTree> tree = SubTree(EmbeddedFiles(), "ui");
  ASSERT_TRUE(tree);
  for (const auto& [name, content] : *tree) {
    if (!name.ends_with(".js")) continue;
    int line = 1;
    int backticks = 0;
    for (char c : content) {
      if (c == '`') ++backticks;
      if (c == '\n') {
        EXPECT_EQ(backticks % 2, 0) << name << " line " << line;
        backticks = 0;
        ++line;
      }
    }
  }
}

// Markup loses its indentation, which holds while no element keeps the white
// space of its text across lines.
TEST(PageTreeTest, NoMarkupKeepsWhiteSpaceAcrossLines) {
  Result<FileTree> tree = SubTree(EmbeddedFiles(), "ui");
  ASSERT_TRUE(tree);
  // Matches any <pre> element, or a <textarea> whose text holds a line break before the next tag.
  const std::regex spaced(R"re(<pre[\s>]|<textarea[^>]*>[^<]*\n)re");
  for (const auto& [name, content] : *tree) {
    if (!name.ends_with(".html")) continue;
    std::string text(content);
    EXPECT_FALSE(std::regex_search(text, spaced)) << name;
  }
}

// The extension decides the type, case-insensitively (app.JS). For a name with no known type, the
// content decides: an empty ".gitkeep" is plain text, while the bytes 0x00 0x01 give octet-stream.
TEST(PageTreeTest, ContentTypeFromTheName) {
  EXPECT_EQ(ContentTypeFor("index.html", "<html>"), "text/html; charset=utf-8");
  EXPECT_EQ(ContentTypeFor("app.JS", ""), "text/javascript; charset=utf-8");
  EXPECT_EQ(ContentTypeFor("img/logo.png", "\x89PNG"), "image/png");
  EXPECT_EQ(ContentTypeFor(".gitkeep", ""), "text/plain; charset=utf-8");
  EXPECT_EQ(ContentTypeFor("blob", std::string_view("\x00\x01", 2)), "application/octet-stream");
}

}  // namespace
}  // namespace linetally::shell
