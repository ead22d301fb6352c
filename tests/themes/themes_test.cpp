/*
 * Checks how theme packages are screened, unpacked, installed, replaced, listed and looked up.
 * Tests on the fixture build a ZIP in memory, hand its bytes to install() and judge both the
 * result or error text and what then lies on disk below root(). Ordinary packages come from
 * zip_package, while raw_package also supplies archives whose headers disagree with their data,
 * that repeat a name or that hold a NUL in one. The rules for names, ids and style sheets are
 * tested by direct calls as well, without a folder. Where a refusal must change nothing, a
 * snapshot from tree() is taken before the call and compared after it.
 */
#include "themes/themes.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "support/temp_dir.hpp"
#include "themes/packages.hpp"

namespace telvaro::themes {
namespace {

namespace fs = std::filesystem;
using telvaro::testing::manifest_json;
using telvaro::testing::PackageFile;
using telvaro::testing::raw_package;
using telvaro::testing::RawEntry;
using telvaro::testing::read_file;
using telvaro::testing::TempDir;
using telvaro::testing::tree;
using telvaro::testing::zip_package;
using ::testing::ElementsAre;

// Passes the style sheet check because its one url() is relative, and it names a file that light()
// packs along with it. Tests compare the installed theme.css with this constant byte for byte.
const std::string kCss =
    ":root { --bg: #fafafa; --text: #111; }\n"
    "@font-face { font-family: T; src: url(fonts/t.woff2); }\n";

// Returns entries that install as they are, so when a test appends one entry and is refused, that
// entry is the cause. Another id gives a second theme beside the first; the same id with another
// version gives a replacement.
std::vector<PackageFile> light(std::string_view id = "light", std::string_view name = "Light",
                               std::string_view version = "1.0") {
  // The explicit length 6 keeps the two NUL bytes after wOF2, which a string made from the literal
  // alone would lose. Reading the font back after an install therefore also notices data cut short
  // at a NUL.
  return {{"theme.json", manifest_json(id, name, version)},
          {"theme.css", kCss},
          {"fonts/", ""},
          {"fonts/t.woff2", std::string("wOF2\0\0", 6)}};
}

// Drops the file type from st_mode but keeps the set-user-ID, set-group-ID and sticky bits beside
// the permissions, so an unexpected special bit breaks a comparison with 0755 too.
mode_t mode_of(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Looks for a leftover of an install among the direct children of root. The error_code overloads
// end the loop instead of throwing, so a root that does not exist counts as having none.
bool has_working_folder(const fs::path& root) {
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(".install-")) return true;
  }
  return false;
}

// Gives each test a Manager over a temporary folder of its own. dir_ must stay declared before
// manager_: members are initialised in that order, and the path handed to manager_ is read from
// dir_.
class ThemesTest : public ::testing::Test {
 protected:
  // Has to name the same folder manager_ is built with, since tests look here for what install()
  // wrote. The fixture does not create it, and some tests rely on it being absent at first.
  fs::path root() const { return dir_.path() / "data" / "themes"; }
  TempDir dir_;
  Manager manager_{(dir_.path() / "data" / "themes").string()};
};

TEST(SafeName, CleansOrRefuses) {
  struct Case {
    std::string_view name;
    std::string_view cleaned;  // "" when refused
  };
  // Dot-dot parts are resolved inside the name, and what counts is whether the path ever climbs
  // above its start: a/b/../../c.png comes back to the top and gives c.png, while a/../../x.css
  // goes one step further and is refused. A name with nothing left, such as a/.., is refused as
  // well.
  const Case cases[] = {
      {"theme.css", "theme.css"},
      {"fonts//a.woff", "fonts/a.woff"},
      {"./fonts/./a.woff", "fonts/a.woff"},
      {"fonts/../theme.css", "theme.css"},
      {"fonts\\a.woff", "fonts/a.woff"},
      {"img/", "img"},
      {"a/b/../../c.png", "c.png"},
      {"", ""},
      {".", ""},
      {"..", ""},
      {"../x.css", ""},
      {"a/../../x.css", ""},
      {"/etc/x.css", ""},
      {"\\etc\\x.css", ""},
      {"//x.css", ""},
      {"C:\\x.css", ""},
      {"c:x.css", ""},
      {"a/..", ""},
  };
  for (const auto& c : cases) {
    auto got = safe_name(c.name);
    if (c.cleaned.empty()) {
      // gtest evaluates the streamed text only when the assertion fails. Here that means got holds
      // a value, so *got is valid; in the other branch it means got holds an error.
      ASSERT_FALSE(got) << c.name << " -> " << *got;
      std::string shown(c.name);
      // The error shows the name with its backslashes already turned into slashes, so the expected
      // text needs the same change: C:\x.css is reported as C:/x.css.
      std::replace(shown.begin(), shown.end(), '\\', '/');
      EXPECT_EQ(got.error().message(), "unsafe theme path: " + shown);
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.cleaned) << c.name;
    }
  }
}

TEST(ValidId, PatternOfTheIdentifier) {
  EXPECT_TRUE(valid_id("light"));
  EXPECT_TRUE(valid_id("0-dark-2"));
  // 48 characters are the longest id accepted and 49 the first refused. A digit may come first, a
  // hyphen may not.
  EXPECT_TRUE(valid_id(std::string(48, 'a')));
  EXPECT_FALSE(valid_id(std::string(49, 'a')));
  EXPECT_FALSE(valid_id(""));
  EXPECT_FALSE(valid_id("Light"));
  EXPECT_FALSE(valid_id("-light"));
  EXPECT_FALSE(valid_id("li_ght"));
  EXPECT_FALSE(valid_id("../x"));
}

// A browser reads escapes in any word of a sheet and drops comments between its words, so the
// check reads the sheet the same way before it looks for what a theme may not name.
TEST(CssIsAllowed, EscapesAndCommentsHideNothing) {
  struct Case {
    std::string_view sheet;
    bool allowed;
  };
  // The C++ literals double each backslash, so the sheet itself holds \69, which is the code of
  // the letter i. An escape ends at the first character that is not a hexadecimal digit: in
  // \69mport the m ends it and the word reads import. In the \2f\2f case the space is needed,
  // because the e of the host name is itself a hexadecimal digit and would otherwise join the
  // escape.
  const Case cases[] = {
      // What a theme may hold.
      {"a{color:red}", true},
      {"@font-face{src:url(fonts/t.woff2)}", true},
      {"a{background:url(\"img/x.png\")}", true},
      {"a::before{content:\"\\201C\"}", true},  // an escape of another character
      {"/* a comment */ a{color:red}", true},
      {"a{content:\"\\\\\"} b{color:red}", true},  // an escaped backslash
      {"@media print{a{color:red}}", true},
      // As written.
      {"@import 'x.css';", false},
      {"@IMPORT 'x.css';", false},
      {"a{background:url(//evil.example/x.png)}", false},
      {"/* see HTTPS://example.org */", false},
      // Hexadecimal escapes: one to six digits, and one white space character after them.
      {"@\\69mport 'x.css';", false},
      {"@\\49MPORT 'x.css';", false},
      {"@\\69 mport 'x.css';", false},
      {"@\\000069mport 'x.css';", false},
      {"@\\00069\tmport 'x.css';", false},
      {"@\\69\r\nmport 'x.css';", false},
      {"@\\69\\6d\\70\\6f\\72\\74 'x.css';", false},
      {"a{background:url(\\68ttps://evil.example/x.png)}", false},
      {"a{background:url(\\2f\\2f evil.example/x.png)}", false},
      {"a{background:url(j\\61vascript:alert(1))}", false},
      // A backslash before any other character is that character; before a line end, nothing.
      {"@\\import 'x.css';", false},
      {"@i\\m\\p\\o\\r\\t 'x.css';", false},
      {"a{background:url(\"ht\\\ntp://evil.example/\")}", false},
      // Comments splitting a word.
      {"@im/**/port 'x.css';", false},
      {"@im/* x */po\\72t 'x.css';", false},
      {"a{background:url(ht/**/tps://evil.example/)}", false},
      // Another host's address in quotes or after white space.
      {"a{background:url(\"//evil.example/x.png\")}", false},
      {"a{background:url( '//evil.example/x.png')}", false},
      {"a{background:URL(\n  //evil.example/x.png)}", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(css_is_allowed(c.sheet), c.allowed) << c.sheet;
  }
}

TEST_F(ThemesTest, InstallsUnderTheIdWithSubfoldersAndPermissions) {
  // Fixes the umask so the modes checked below do not depend on the caller: 0777 without 022 is
  // 0755, and 0666 without 022 is 0644. It belongs to the whole process, so it is put back before
  // the first ASSERT, which could leave the test early.
  const mode_t old_mask = ::umask(022);
  auto files = light();
  // The name is cleaned before the file is written: img/../logo.svg has to end up as logo.svg at
  // the top of the theme, where it is looked for below.
  files.push_back({"img/../logo.svg", "<svg xmlns='http://www.w3.org/2000/svg'/>"});
  // The SVG names an address, but only style sheets are screened.
  auto installed = manager_.install(zip_package(files));
  ::umask(old_mask);
  ASSERT_TRUE(installed) << installed.error().message();
  EXPECT_EQ(installed->id, "light");
  EXPECT_EQ(installed->name, "Light");
  EXPECT_EQ(installed->version, "1.0");
  EXPECT_EQ(installed->author, "Test");
  EXPECT_EQ(installed->description, "A light look");

  EXPECT_EQ(read_file(root() / "light" / "theme.css"), kCss);
  EXPECT_EQ(read_file(root() / "light" / "fonts" / "t.woff2"), std::string("wOF2\0\0", 6));
  EXPECT_TRUE(fs::exists(root() / "light" / "logo.svg"));
  EXPECT_TRUE(fs::exists(root() / "light" / "theme.json"));
  EXPECT_EQ(mode_of(root()), 0755u);
  EXPECT_EQ(mode_of(root() / "light"), 0700u);  // the renamed working folder
  EXPECT_EQ(mode_of(root() / "light" / "fonts"), 0755u);
  EXPECT_EQ(mode_of(root() / "light" / "theme.css"), 0644u);
  EXPECT_FALSE(has_working_folder(root()));
}

TEST_F(ThemesTest, IdAndNameRules) {
  struct Case {
    std::string id, name;
    bool ok;
  };
  const Case cases[] = {
      {std::string(48, 'x'), "Long", true},
      {std::string(49, 'x'), "Too long", false},
      {"Light", "Capital", false},
      {"-light", "Hyphen first", false},
      {"light", "   ", false},
      {"light", "\\u00a0\\t", false},
      {"light", "", false},
      {"7-up", " Seven ", true},
  };
  for (const auto& c : cases) {
    auto got = manager_.install(
        zip_package({{"theme.json", manifest_json(c.id, c.name)}, {"theme.css", kCss}}));
    if (c.ok) {
      EXPECT_TRUE(got) << c.id << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got) << c.id << " / " << c.name;
      EXPECT_EQ(got.error().message(), "theme.json requires a valid id and name");
    }
  }
}

TEST_F(ThemesTest, ManifestSizeLimitIsByTheDeclaredSize) {
  auto padded = [](std::size_t size) {
    std::string json = manifest_json("light", "Light");
    // The text ends in a closing brace, so inserting at size() - 1 puts the new member just before
    // it.
    json.insert(json.size() - 1, ",\"pad\":\"\"");
    // The text now ends in two quotes and the brace, so size() - 2 lies between the quotes and the
    // blanks become the value of pad. Their number is worked out before the insertion, which makes
    // the result exactly size bytes of valid JSON.
    json.insert(json.size() - 2, std::string(size - json.size(), ' '));
    return json;
  };
  ASSERT_EQ(padded(65536).size(), 65536u);
  auto at_limit =
      manager_.install(zip_package({{"theme.json", padded(65536)}, {"theme.css", kCss}}));
  EXPECT_TRUE(at_limit) << at_limit.error().message();
  // One byte more than the manifest accepted above, so the limit itself, 65536 bytes, is still
  // allowed.
  auto over = manager_.install(zip_package({{"theme.json", padded(65537)}, {"theme.css", kCss}}));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "theme.json is too large");
}

// Every refusal, with the text the user sees; each leaves the installed themes exactly as
// they were and no working folder behind.
TEST_F(ThemesTest, RefusedPackagesLeaveTheThemesAsTheyWere) {
  // Both ids matter: most packages below carry the id light and would replace this theme if they
  // got through, and the duplicate manifest claims the id other.
  ASSERT_TRUE(manager_.install(zip_package(light())));
  ASSERT_TRUE(manager_.install(zip_package(light("other", "Other"))));
  const auto before = tree(root());

  // Adds the extra entries behind a complete valid theme, so nothing but them can cause the
  // refusal.
  auto with = [](std::vector<PackageFile> extra) {
    auto files = light();
    files.insert(files.end(), extra.begin(), extra.end());
    return zip_package(files);
  };
  // Named differently from the installed Light, so a manifest that slipped into place would show
  // up in the comparison of the trees.
  const std::string json = manifest_json("light", "Light 2");
  struct Case {
    std::string what;
    std::string package;
    std::string error;  // the whole text, or its start when it ends in "*"
  };
  // The texts differ in how they name a file: a refused type is given with its folder
  // (x/index.html), a refused style sheet by its last part alone (a/b.css gives b.css). The blanks
  // after the oversized manifest are legal JSON, so its size is what refuses it. For big.png 1000
  // bytes are stored but a full 20 MiB declared, and the small files beside it push the declared
  // total over the limit.
  std::vector<Case> cases = {
      {"empty", "", "theme ZIP must be between 1 byte and 20 MiB"},
      {"over 20 MiB", std::string(kMaxPackageSize + 1, 'x'),
       "theme ZIP must be between 1 byte and 20 MiB"},
      {"not a ZIP", "just text", "invalid theme ZIP: *"},
      {"absolute name", with({{"/etc/x.css", "a{}"}}), "unsafe theme path: /etc/x.css"},
      {"leaves the package", with({{"a/../../x.css", "a{}"}}), "unsafe theme path: a/../../x.css"},
      {"drive letter", with({{"C:\\x.css", "a{}"}}), "unsafe theme path: C:/x.css"},
      {"manifest over 64 KiB",
       zip_package({{"theme.json", json + std::string(65536, ' ')}, {"theme.css", kCss}}),
       "theme.json is too large"},
      {"manifest not JSON", zip_package({{"theme.json", "{id:"}, {"theme.css", kCss}}),
       "invalid theme.json: *"},
      {"manifest not UTF-8",
       zip_package(
           {{"theme.json", "{\"id\":\"light\",\"name\":\"Li\xff\xfeght\"}"}, {"theme.css", kCss}}),
       "invalid theme.json: *"},
      {"manifest id not a text",
       zip_package({{"theme.json", "{\"id\":7,\"name\":\"x\"}"}, {"theme.css", kCss}}),
       "invalid theme.json: *"},
      {"manifest an array", zip_package({{"theme.json", "[]"}, {"theme.css", kCss}}),
       "invalid theme.json: *"},
      {"no manifest", zip_package({{"theme.css", kCss}}),
       "theme.json requires a valid id and name"},
      {"manifest below the top", zip_package({{"sub/theme.json", json}, {"theme.css", kCss}}),
       "theme.json requires a valid id and name"},
      {"no theme.css", zip_package({{"theme.json", json}, {"main.css", kCss}}),
       "theme ZIP requires theme.css"},
      {"theme.css only in a folder", zip_package({{"theme.json", json}, {"css/theme.css", kCss}}),
       "theme ZIP requires theme.css"},
      {"script", with({{"app.js", "alert(1)"}}), "file type not allowed: app.js"},
      {"page", with({{"x/index.html", "<p>"}}), "file type not allowed: x/index.html"},
      {"no extension", with({{"README", "x"}}), "file type not allowed: README"},
      {"upper-case @IMPORT", with({{"more.css", "@IMPORT 'x.css';"}}),
       "external or executable CSS is not allowed: more.css"},
      {"HTTPS in a comment", with({{"a/b.css", "/* see HTTPS://example.org */"}}),
       "external or executable CSS is not allowed: b.css"},
      {"protocol-relative", with({{"c.css", "a{background:url(//x)}"}}),
       "external or executable CSS is not allowed: c.css"},
      {"script URL", with({{"d.css", "a{background:url(JaVaScRiPt:alert(1))}"}}),
       "external or executable CSS is not allowed: d.css"},
      {"escaped @import", with({{"e.css", "@\\69mport 'x.css';"}}),
       "external or executable CSS is not allowed: e.css"},
      {"symbolic link",
       zip_package({{"theme.json", json}, {"theme.css", kCss}, {"link.css", "/etc/passwd", true}}),
       "file type not allowed: link.css"},
      {"declared sizes over 20 MiB",
       raw_package({{"theme.json", json},
                    {"theme.css", kCss},
                    {"big.png", std::string(1000, 'x'), false, 20 * 1024 * 1024}}),
       "unpacked theme exceeds 20 MiB"},
      {"duplicate theme.json",
       raw_package({{"theme.json", json},
                    {"theme.css", kCss},
                    {"theme.json", manifest_json("other", "Evil")}}),
       "duplicate theme path: theme.json"},
      // The archive reader shows a NUL in a name as a blank: the name is judged whole, never
      // cut short at the NUL.
      {"NUL in a name",
       raw_package({{"theme.json", json},
                    {"theme.css", kCss},
                    {std::string("x.css\0/../../../y.css", 21), "a{}"}}),
       "unsafe theme path: x.css /../../../y.css"},
  };
  // An entry that brings more than its header declares: 10 KB declared, 1 GB inside.
  auto [bomb, crc] = telvaro::testing::deflated_zeros(1ull << 30);
  // The declared sizes add up to far less than 20 MiB, so a check of the headers lets this pass
  // and the refusal has to come while unpacking. The CRC is that of the whole gigabyte, so a wrong
  // checksum is not what stops it.
  cases.push_back({"more data than declared",
                   raw_package({{"theme.json", json},
                                {"theme.css", kCss},
                                {"bomb.png", "", true, 10 * 1024, bomb, crc}}),
                   "unpacked theme exceeds 20 MiB"});
  // 5000 bytes are stored where 100 are declared. The real total is nowhere near 20 MiB, yet the
  // same text is expected: data beyond the declared size is enough for it.
  cases.push_back({"more data than declared, stored",
                   raw_package({{"theme.json", json},
                                {"theme.css", kCss},
                                {"short.png", std::string(5000, 'x'), false, 100}}),
                   "unpacked theme exceeds 20 MiB"});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = manager_.install(c.package);
    // Ends the whole test rather than one case, since a package that did install would make the
    // snapshot in before useless for the cases after it.
    ASSERT_FALSE(got) << "installed " << got->id;
    // What follows the star's position is the wording of the ZIP or JSON reader, which the test
    // leaves open.
    if (c.error.ends_with('*')) {
      EXPECT_THAT(got.error().message(),
                  ::testing::StartsWith(c.error.substr(0, c.error.size() - 1)));
    } else {
      EXPECT_EQ(got.error().message(), c.error);
    }
    EXPECT_EQ(tree(root()), before);
    EXPECT_FALSE(fs::exists(dir_.path() / "y.css"));
    // tree() sees nothing outside root(), so the place the absolute name points to is looked at
    // directly.
    EXPECT_FALSE(fs::exists("/etc/x.css"));
  }
}

// Packages of many tiny files: 100,000 are refused before anything is written; of 2,000,
// unpacked before the last entry is refused, none stays.
TEST_F(ThemesTest, ManyTinyEntries) {
  auto package = [](int files, std::string last) {
    std::vector<RawEntry> entries = {{"theme.json", manifest_json("light", "Light")},
                                     {"theme.css", kCss}};
    // With 100,000 files the archive holds 100,003 entries, more than 0xFFFE, so raw_package adds
    // the ZIP64 end record. An entry with a five-digit number takes 99 bytes: headers of 30 and
    // 46, its 11-character name twice and one byte of data. That is about 9.9 MB in all.
    for (int i = 0; i < files; ++i) entries.push_back({"f/" + std::to_string(i) + ".png", "x"});
    entries.push_back({std::move(last), "x"});
    return raw_package(entries);
  };
  const std::string huge = package(100000, "last.png");
  // Makes sure the number of files is what refuses the package, not its size.
  ASSERT_LE(huge.size(), kMaxPackageSize);
  auto refused = manager_.install(huge);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "theme ZIP has too many files");
  // Has to be checked before the first successful install of this test, which creates the folder.
  EXPECT_FALSE(fs::exists(root()));

  ASSERT_TRUE(manager_.install(package(10, "last.png")));
  const auto before = tree(root());
  auto got = manager_.install(package(2000, "last.exe"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "file type not allowed: last.exe");
  EXPECT_EQ(tree(root()), before);
}

TEST_F(ThemesTest, ReplacingRemovesWhatTheNewVersionLacks) {
  // old.png exists in version 1.0 alone. If the new version were merged into the old folder
  // instead of taking its place, the file would survive.
  auto first = light("light", "Light", "1.0");
  first.push_back({"old.png", "png"});
  ASSERT_TRUE(manager_.install(zip_package(first)));
  auto second = manager_.install(zip_package(light("light", "Light", "2.0")));
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->version, "2.0");
  EXPECT_FALSE(fs::exists(root() / "light" / "old.png"));
  EXPECT_TRUE(fs::exists(root() / "light" / "theme.css"));
  EXPECT_FALSE(has_working_folder(root()));
}

TEST_F(ThemesTest, AFailedRenameIntoPlacePutsTheOldVersionBack) {
  const std::string target = (root() / "light").string();
  int renames = 0;
  // A second Manager on the same root with its own rename function. It counts the calls and really
  // renames, except for the one call it makes fail.
  Manager failing(
      root().string(), [&](const std::string& from, const std::string& to) -> core::Result<void> {
        ++renames;
        // The second call is the move of the working folder to its final name, after the old
        // version was moved aside. All three conditions must hold, so if the order of the renames
        // changes, nothing fails here and the ASSERT_FALSE on the result reports it.
        if (to == target && from.find(".install-") != std::string::npos && renames == 2) {
          return core::fail("rename: device busy");
        }
        if (::rename(from.c_str(), to.c_str()) != 0)
          return core::fail(core::Error::from_errno(errno, "rename", to));
        return {};
      });
  // Installed through manager_, so these renames are not counted and renames is still 0 when
  // failing starts.
  auto first = light("light", "Light", "1.0");
  first.push_back({"old.png", "png"});
  ASSERT_TRUE(manager_.install(zip_package(first)));
  const auto before = tree(root());

  auto got = failing.install(zip_package(light("light", "Light", "2.0")));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "rename: device busy");
  EXPECT_EQ(renames, 3);  // aside, into place (failed), back
  // The snapshot contains old.png and the manifest of 1.0, and tree() lists hidden folders too, so
  // this also shows that neither a working folder nor a moved-aside copy stays behind.
  EXPECT_EQ(tree(root()), before);
}

TEST_F(ThemesTest, ListIsSortedByNameAndSkipsFoldersWithoutAManifest) {
  // A missing root is an empty list and not an error.
  auto empty = manager_.list();
  ASSERT_TRUE(empty) << empty.error().message();  // no root folder yet
  EXPECT_TRUE(empty->empty());

  // The names run against the ids (a-theme is called Zulu), so a list sorted by id would not pass.
  ASSERT_TRUE(manager_.install(zip_package(light("b-theme", "Alpha"))));
  ASSERT_TRUE(manager_.install(zip_package(light("a-theme", "Zulu"))));
  ASSERT_TRUE(manager_.install(zip_package(light("c-theme", "Mid"))));
  // Four more entries that need care: a folder without a manifest, one whose manifest is broken
  // JSON, one whose manifest names another id, and a file that is no folder. Of these only renamed
  // is listed, under the id whatever from its manifest, although it has no theme.css.
  fs::create_directories(root() / "no-manifest");
  dir_.write("data/themes/broken/theme.json", "{");
  dir_.write("data/themes/renamed/theme.json", manifest_json("whatever", "Beta"));
  dir_.write("data/themes/file.json", manifest_json("file", "File"));

  auto listed = manager_.list();
  ASSERT_TRUE(listed) << listed.error().message();
  std::vector<std::string> names, ids;
  for (const auto& m : *listed) {
    names.push_back(m.name);
    ids.push_back(m.id);
  }
  EXPECT_THAT(names, ElementsAre("Alpha", "Beta", "Mid", "Zulu"));
  EXPECT_THAT(ids, ElementsAre("b-theme", "whatever", "c-theme", "a-theme"));
}

TEST_F(ThemesTest, AssetFindsFilesOfValidThemesOnly) {
  ASSERT_TRUE(manager_.install(zip_package(light())));
  auto css = manager_.asset("light", "theme.css");
  ASSERT_TRUE(css) << css.error().message();
  EXPECT_EQ(*css, (root() / "light" / "theme.css").string());
  // The name is cleaned before the path is built, so the dot part is missing from the path
  // returned.
  auto font = manager_.asset("light", "fonts/./t.woff2");
  ASSERT_TRUE(font);
  EXPECT_EQ(*font, (root() / "light" / "fonts" / "t.woff2").string());

  // From data/themes/light, ../../secret.css leads exactly here. As the file exists, not_exist can
  // only mean that the name was refused.
  dir_.write("data/secret.css", "x");
  // Refused ids, refused names and files that are simply missing all give the same kind of error.
  // ../themes/light would even lead back to the installed theme, but it is not a valid id.
  for (auto [id, name] : {std::pair{"light", "missing.css"},
                          {"Light", "theme.css"},
                          {"../themes/light", "theme.css"},
                          {"light", "../../secret.css"},
                          {"light", "/etc/passwd"},
                          {"", "theme.css"},
                          {"none", "theme.css"}}) {
    auto got = manager_.asset(id, name);
    ASSERT_FALSE(got) << id << " " << name;
    EXPECT_TRUE(got.error().is(core::ErrorKind::not_exist)) << got.error().message();
  }
}

TEST_F(ThemesTest, ConcurrentInstallsOfTheSameIdLeaveOneWholeTheme) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([this, i] {
      for (int round = 0; round < 5; ++round) {
        (void)manager_.install(zip_package(light("light", "Light", std::to_string(i))));
      }
    });
  }
  // The threads use manager_ through this, so they must be finished before the folder is inspected
  // and the fixture destroyed.
  for (auto& t : threads) t.join();
  auto listed = manager_.list();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(read_file(root() / "light" / "theme.css"), kCss);
  EXPECT_FALSE(has_working_folder(root()));
}

}  // namespace
}  // namespace telvaro::themes
