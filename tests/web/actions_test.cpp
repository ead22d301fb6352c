// The per-video actions against the real server and a real catalogue.

#include "web/actions.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>

#include "catalogue_server.hpp"
#include "support/emulation.hpp"
#include "support/wait.hpp"

namespace telvaro::web {
namespace {

using ::testing::HasSubstr;

// Puts the real action handlers behind real HTTP: a test sends a request with send(), then looks
// at the stored row with row(), so that both the answer and what was written are checked.
class ActionsTest : public CatalogueServer {
 protected:
  void SetUp() override {
    actions_ = std::make_unique<Actions>(Actions{
        .lib = *lib_,
        .regenerate = [this](const core::Context&, std::int64_t id, const std::string& path,
                             double duration) -> core::Result<std::string> {
          // Noted before the path is looked at, so a failing call leaves its arguments behind too.
          // A duration of 42.0 is written as "42".
          regenerated_ = fmt::format("{} {} {}", id, path, duration);
          if (path.ends_with("broken.mp4")) return core::fail("ffmpeg: exit status 1");
          return std::string("/thumbs/new.jpg");
        },
        .posters_dir = dir_.file("data/posters"),
    });
    // Turns a pointer to a const member function into a route handler. The handler goes through
    // actions_ at each request, so a test may change a field such as file_manager after the server
    // has started and the next request sees it.
    auto bind = [this](http::Response (Actions::*fn)(const http::Request&) const) {
      return [this, fn](http::Request& r) { return ((*actions_).*fn)(r); };
    };
    // The two JSON routes share the same route settings and the poster upload has its own; the
    // other routes are added without any.
    router_.handle("PUT", "/api/videos/{id}/progress", bind(&Actions::progress), kProgressRoute);
    router_.handle("PUT", "/api/videos/{id}/watched", bind(&Actions::set_watched), kProgressRoute);
    router_.handle("POST", "/api/videos/{id}/favorite", bind(&Actions::favorite));
    router_.handle("POST", "/api/videos/{id}/metadata", bind(&Actions::update_metadata));
    router_.handle("POST", "/api/videos/{id}/thumbnail", bind(&Actions::regenerate_thumbnail));
    router_.handle("POST", "/api/videos/{id}/poster", bind(&Actions::upload_poster), kPosterRoute);
    router_.handle("POST", "/api/videos/{id}/reset", bind(&Actions::reset_progress));
    router_.handle("POST", "/api/videos/{id}/reveal", bind(&Actions::reveal_video));
    // Comes last, so that no request can meet a half-filled route table.
    start();
  }

  // Gives nothing when no reply came, so a caller checks the result before it looks inside.
  // Requests that need a form pass their own content type; JSON is the default even where the body
  // is empty.
  std::optional<testing::HttpReply> send(std::string_view method, std::string_view target,
                                         std::string_view body = {},
                                         std::string content_type = "application/json") {
    // Each request has a connection of its own, so a refused body that the server left unread
    // cannot disturb the next request.
    testing::HttpClient client(port_);
    return client.request(method, target, {{"Content-Type", content_type}}, body);
  }

  // Reads the row afresh from the library. A failed read marks the test as failed and gives an
  // empty Video, so the caller's comparisons still run instead of touching a missing value.
  library::Video row(std::int64_t id) {
    auto v = lib_->get(ctx_, id);
    EXPECT_TRUE(v);
    return v.value_or(library::Video{});
  }

  // Builds a form with a single file part. The boundary is fixed to XyZ, so the request's content
  // type has to name the same one. The part calls itself application/octet-stream whatever it
  // holds, so the declared type gives the handler no hint.
  std::string poster_body(std::string_view filename, std::string_view content,
                          std::string_view field = "poster") {
    return fmt::format(
        "--XyZ\r\nContent-Disposition: form-data; name=\"{}\"; filename=\"{}\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\n{}\r\n--XyZ--\r\n",
        field, filename, content);
  }

  // Held by pointer because it is built in SetUp; the handlers reach it through the fixture for as
  // long as the server runs.
  std::unique_ptr<Actions> actions_;
  // Id, path and duration of the latest thumbnail call. It is written while a request is served,
  // so read it only after the reply has come back.
  std::string regenerated_;
};

// The cases run in order on one row, so each one's position and watched columns describe what all
// cases up to then have left behind. Moving or removing a case changes what the later ones must
// expect.
TEST_F(ActionsTest, ProgressReports) {
  // With a duration of 100 the highest accepted position is 100 + 30 = 130.
  auto id = add({.path = "/v/a.mp4", .duration = 100});
  auto zero = add({.path = "/v/zero.mp4", .duration = 0});
  const std::string url = fmt::format("/api/videos/{}/progress", id);
  const std::string zero_url = fmt::format("/api/videos/{}/progress", zero);
  // Start watched, so that a report without the flag can be seen to leave it.
  ASSERT_TRUE(lib_->update_progress(ctx_, id, 1, true));

  struct Case {
    std::string name, url, body;
    int status;
    std::string reply;
    double position;  // stored afterwards
    bool watched;
  };
  // A well-formed object of 21 + 5000 + 2 = 5023 bytes, so only its size can be the reason for the
  // refusal.
  const std::string big = R"({"position":1,"pad":")" + std::string(5000, 'x') + "\"}";
  // A refused report repeats the position of the last accepted one: 130.5 is answered 400 and 130
  // stays. The peek is accepted with 204 and yet stores nothing, so 130 stays there too, until 33
  // replaces it.
  const Case cases[] = {
      {"position only keeps the flag", url, R"({"position":12.5})", 204, "", 12.5, true},
      {"watched false leaves the mark", url, R"({"position":13,"watched":false})", 204, "", 13,
       true},
      {"null flag is no flag", url, R"({"position":14,"watched":null})", 204, "", 14, true},
      {"watched true", url, R"({"position":95,"watched":true,"other":[1]})", 204, "", 95, true},
      {"duration + 30 is the limit", url, R"({"position":130})", 204, "", 130, true},
      {"beyond it", url, R"({"position":130.5})", 400, "invalid position\n", 130, true},
      {"negative", url, R"({"position":-1})", 400, "invalid position\n", 130, true},
      {"missing position is 0, a peek", url, R"({"watched":false})", 204, "", 130, true},
      {"what follows the object is not read", url, R"({"position":33} trailing junk)", 204, "", 33,
       true},
      {"not JSON", url, "position=3", 400, "invalid JSON\n", 33, true},
      {"an array", url, "[1,2]", 400, "invalid JSON\n", 33, true},
      {"a text position", url, R"({"position":"3"})", 400, "invalid JSON\n", 33, true},
      {"object over 4096 bytes", url, big, 400, "invalid JSON\n", 33, true},
      {"empty body", url, "", 400, "invalid JSON\n", 33, true},
  };
  // The row is read again after refusals as well, since a 400 that had already written something
  // would otherwise pass unseen.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = send("PUT", c.url, c.body);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, c.reply);
    auto v = row(id);
    EXPECT_EQ(v.playback_position, c.position);
    EXPECT_EQ(v.watched, c.watched);
  }
  // A video without a known duration takes positions up to 30 seconds.
  EXPECT_EQ(send("PUT", zero_url, R"({"position":30})")->status, 204);
  // The limit is 0 + 30 here, so 30.01 is just past it; the stored 30 below shows that the refused
  // report wrote nothing.
  EXPECT_EQ(send("PUT", zero_url, R"({"position":30.01})")->status, 400);
  EXPECT_EQ(row(zero).playback_position, 30);
  // Without a duration nothing is a peek, so a missing position is stored as 0.
  EXPECT_EQ(send("PUT", zero_url, R"({"watched":false})")->status, 204);
  EXPECT_EQ(row(zero).playback_position, 0);
}

// Two routes touch the watched flag in different ways: a progress report can leave it alone, while
// the watched route sets it either way. The cases share one row and run in order.
TEST_F(ActionsTest, WatchedMarkIsItsOwnRequest) {
  auto id = add({.path = "/v/a.mp4", .duration = 100});
  const std::string url = fmt::format("/api/videos/{}/watched", id);
  const std::string progress = fmt::format("/api/videos/{}/progress", id);
  // Passes no flag, so the row starts with a position but without the mark, and the first case has
  // something to change.
  ASSERT_TRUE(lib_->update_progress(ctx_, id, 50, std::nullopt));
  struct Case {
    std::string name, url, body;
    int status;
    bool watched;  // afterwards
  };
  // "Mark again" comes before the refused bodies on purpose of order: the flag is true by then, so
  // a refused body that was taken as false would show. The report at 40 of 100 is the last one to
  // move the position, which is why 40 is expected at the end.
  const Case cases[] = {
      {"mark", url, R"({"watched":true})", 204, true},
      {"a report below 90 % leaves it", progress, R"({"position":40,"watched":false})", 204, true},
      {"unmark", url, R"({"watched":false,"other":1})", 204, false},
      {"mark again", url, R"({"watched":true})", 204, true},
      {"no flag", url, R"({})", 400, true},
      {"null", url, R"({"watched":null})", 400, true},
      {"a text", url, R"({"watched":"false"})", 400, true},
      {"an array", url, "[false]", 400, true},
      {"not JSON", url, "watched=false", 400, true},
      {"over the limit", url, R"({"pad":")" + std::string(5000, 'x') + R"(","watched":false})", 400,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = send("PUT", c.url, c.body);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    // All refusals share one text, whether the flag is missing, of the wrong type or in a body
    // that is too long; a 204 has no body.
    EXPECT_EQ(reply->body, c.status == 400 ? "invalid JSON\n" : "");
    EXPECT_EQ(row(id).watched, c.watched);
  }
  // Unmarking before the last tenth keeps the place to resume at.
  EXPECT_EQ(row(id).playback_position, 40);
}

// These form actions answer 303 to the video's page, so that a browser fetches that page with GET
// and a reload does not send the form again.
TEST_F(ActionsTest, FavoriteResetAndMetadataRedirectToTheDetailPage) {
  auto id = add({.path = "/v/a.mp4"});
  const std::string base = fmt::format("/api/videos/{}", id);
  const std::string detail = fmt::format("/video/{}", id);

  // The same request sets and clears the mark: the first call makes the row a favorite, the second
  // takes it back.
  auto fav = send("POST", base + "/favorite");
  ASSERT_TRUE(fav);
  EXPECT_EQ(fav->status, 303);
  EXPECT_EQ(fav->header("Location"), detail);
  EXPECT_TRUE(row(id).favorite);
  send("POST", base + "/favorite");
  EXPECT_FALSE(row(id).favorite);

  // Gives the reset something to clear. On an untouched row position 0 and "not watched" would
  // hold even if the reset did nothing.
  ASSERT_TRUE(lib_->update_progress(ctx_, id, 40, true));
  auto reset = send("POST", base + "/reset");
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->status, 303);
  EXPECT_EQ(row(id).playback_position, 0);
  EXPECT_FALSE(row(id).watched);
  EXPECT_FALSE(row(id).last_played);

  const std::string form = "application/x-www-form-urlencoded";
  // The title decodes to " New Title " and is stored without the outer spaces; %2C becomes the
  // comma in "a,b".
  auto full =
      send("POST", base + "/metadata", "title=+New+Title+&tags=a%2Cb&description=Line", form);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->status, 303);
  EXPECT_EQ(full->header("Location"), detail);
  EXPECT_EQ(row(id).title, "New Title");
  EXPECT_EQ(row(id).tags, "a,b");
  EXPECT_EQ(row(id).description, "Line");
  // A form with only the title clears the other two.
  send("POST", base + "/metadata", "title=Only", form);
  EXPECT_EQ(row(id).title, "Only");
  EXPECT_EQ(row(id).tags, "");
  EXPECT_EQ(row(id).description, "");
  // The escape has no hex digits, so the whole form is refused before anything is stored, and the
  // title is still "Only" afterwards.
  auto bad = send("POST", base + "/metadata", "title=%zz", form);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(bad->body, "invalid URL escape \"%zz\"\n");
  EXPECT_EQ(row(id).title, "Only");
  // A multipart form is read as the settings form is.
  send("POST", base + "/metadata",
       "--b\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nFrom parts\r\n--b--\r\n",
       "multipart/form-data; boundary=b");
  EXPECT_EQ(row(id).title, "From parts");
}

// Checks that the handler passes on the id, path and duration of the stored row, and that an error
// from the thumbnail maker reaches the client.
TEST_F(ActionsTest, RegenerateThumbnail) {
  auto id = add({.path = "/v/a.mp4", .duration = 42});
  // The end of this path makes the fixture's thumbnail maker fail.
  auto broken = add({.path = "/v/broken.mp4"});
  auto ok = send("POST", fmt::format("/api/videos/{}/thumbnail", id));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 303);
  EXPECT_EQ(regenerated_, fmt::format("{} /v/a.mp4 42", id));
  auto failed = send("POST", fmt::format("/api/videos/{}/thumbnail", broken));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500);
  // The error's message is the body, with a line break added, under status 500.
  EXPECT_EQ(failed->body, "ffmpeg: exit status 1\n");
}

// One video goes through a series of uploads. Each step relies on the files and the stored path
// that the steps before it left, so the order matters.
TEST_F(ActionsTest, PosterUploads) {
  // Starts with another poster path, so that the first upload can be seen to replace it.
  auto id = add({.path = "/v/a.mp4", .poster = "old.png"});
  const std::string url = fmt::format("/api/videos/{}/poster", id);
  const std::string multipart = "multipart/form-data; boundary=XyZ";
  const std::string posters = dir_.file("data/posters");

  // A hex escape runs on for as long as hex digits follow, so these work because the letter or
  // backslash after each escape is not one. No byte is zero, since a zero would end the string
  // early.
  const std::string jpeg = "\xFF\xD8\xFF\xE0jpeg bytes";
  const std::string png = "\x89PNG\r\n\x1A\npng bytes";
  auto ok = send("POST", url, poster_body("Cover.JPG", jpeg), multipart);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 303);
  EXPECT_EQ(ok->header("Location"), fmt::format("/video/{}", id));
  // The stored name is made from the video's id and the image type, not from the uploaded name:
  // "Cover.JPG" becomes the id followed by ".jpg". The refused cases and the check for the old
  // file use this path again.
  const std::string stored = fmt::format("{}/{}.jpg", posters, id);
  EXPECT_EQ(row(id).poster, stored);
  EXPECT_EQ(testing::read_file(stored), jpeg);
  // The mask keeps just the nine read, write and execute bits, so the file must be readable by
  // everyone and writable by its owner alone.
  EXPECT_EQ(std::filesystem::status(stored).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0644));

  struct Case {
    std::string name, body, content_type, reply;
  };
  // Three refusals are told apart by their text: a file that is not an accepted image, a form
  // without a file field called "poster", and a body that cannot be read as a multipart form.
  const Case refused[] = {
      {"gif", poster_body("cover.gif", "x"), multipart, "Nur JPG, PNG oder WebP\n"},
      // Named like an image, but something else by its first bytes.
      {"page named .jpg", poster_body("cover.jpg", "<html><script>alert(1)</script>"), multipart,
       "Nur JPG, PNG oder WebP\n"},
      {"svg named .png", poster_body("cover.png", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>"),
       multipart, "Nur JPG, PNG oder WebP\n"},
      {"gif named .webp", poster_body("cover.webp", "GIF89a..."), multipart,
       "Nur JPG, PNG oder WebP\n"},
      {"RIFF without WEBP", poster_body("cover.webp", "RIFF\x24\x08\x01\x02WAVEfmt "), multipart,
       "Nur JPG, PNG oder WebP\n"},
      {"empty", poster_body("cover.jpg", ""), multipart, "Nur JPG, PNG oder WebP\n"},
      {"half a signature", poster_body("cover.png", "\x89PN"), multipart,
       "Nur JPG, PNG oder WebP\n"},
      {"no extension", poster_body("cover", "x"), multipart, "Nur JPG, PNG oder WebP\n"},
      {"dot in a folder name", poster_body("a.jpg/cover", "x"), multipart,
       "Nur JPG, PNG oder WebP\n"},
      {"no poster field", poster_body("c.jpg", "x", "image"), multipart, "http: no such file\n"},
      {"not multipart", "poster=x", "application/x-www-form-urlencoded",
       "Bild ungültig oder zu groß\n"},
      {"cut short", "--XyZ\r\nContent-Disposition: form-data; name=\"poster\"", multipart,
       "Bild ungültig oder zu groß\n"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto reply = send("POST", url, c.body, c.content_type);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400);
    EXPECT_EQ(reply->body, c.reply);
    // A refused upload must leave the row pointing at the first poster.
    EXPECT_EQ(row(id).poster, stored);
  }

  // A PNG named .jpg is stored as what it is, under the name its type is served by.
  auto renamed = send("POST", url, poster_body("cover.jpg", png), multipart);
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->status, 303) << renamed->body;
  EXPECT_EQ(row(id).poster, fmt::format("{}/{}.png", posters, id));
  EXPECT_EQ(testing::read_file(row(id).poster), png);
  // Taken away so that the count further down finds the .jpg and the .webp only. The row goes on
  // naming the removed file until the next upload replaces it.
  std::filesystem::remove(row(id).poster);

  // 11 MiB is taken; a new extension moves the stored path and leaves the old file.
  std::string large = "RIFF\xF8\xFF\xAF\x01WEBPVP8 ";
  // Keeps the signature in front and fills up with 'p' to 11 << 20 = 11534336 bytes.
  large.resize(11 << 20, 'p');
  auto big = send("POST", url, poster_body("x.webp", large), multipart);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 303) << big->body;
  EXPECT_EQ(row(id).poster, fmt::format("{}/{}.webp", posters, id));
  EXPECT_EQ(std::filesystem::file_size(row(id).poster), large.size());
  EXPECT_TRUE(std::filesystem::exists(stored));
  // Nothing but the two posters is left in the folder (no temporary files).
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(posters),
                          std::filesystem::directory_iterator()),
            2);

  // 13 MiB is refused, in the action's own words, before the body is read.
  testing::HttpClient client(port_);
  // Sends the head alone, announcing 13 << 20 = 13631488 bytes that never follow. A server that
  // wanted the body would first answer 100 or wait for it; a 400 right away shows that the
  // announced length was enough to decide.
  client.send_raw(
      fmt::format("POST {} HTTP/1.1\r\nHost: x\r\nContent-Type: {}\r\nContent-Length: {}\r\n"
                  "Expect: 100-continue\r\n\r\n",
                  url, multipart, 13 << 20));
  auto huge = client.read_reply();
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->status, 400);
  EXPECT_EQ(huge->body, "Bild ungültig oder zu groß\n");
  EXPECT_EQ(row(id).poster, fmt::format("{}/{}.webp", posters, id));
}

TEST_F(ActionsTest, RevealFailsWhereThereIsNoFileManager) {
  auto id = add({.path = "/v/a.mp4"});
  // Where starting a program does not report that it could not be executed, this answer cannot be
  // expected, so the check is left out there.
  if (telvaro::testing::kSpawnReportsExecFailures) {
    auto reply = send("POST", fmt::format("/api/videos/{}/reveal", id));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 500);
    EXPECT_EQ(reply->body, "exec: \"explorer.exe\": executable file not found in $PATH\n");
  }
  // A program that starts counts as success, whatever it does next.
  actions_->file_manager = "false";
  // The program "false" ends at once with status 1, so a 204 shows that the exit status plays no
  // part in the answer.
  auto started = send("POST", fmt::format("/api/videos/{}/reveal", id));
  ASSERT_TRUE(started);
  EXPECT_EQ(started->status, 204);
}

// Fills every place for file managers, checks that one more is refused, then ends the programs and
// checks that a place can be used again.
TEST_F(ActionsTest, RevealKeepsABoundedNumberOfFileManagersAndCollectsThemWhenTheyEnd) {
  auto id = add({.path = "/v/a.mp4"});
  // A file manager that stays open: it notes its process id and waits.
  const std::string pids_file = dir_.file("file-manager.pids");
  // The shell writes its own process id and then becomes sleep through exec, which keeps the id.
  // Killing the noted id therefore ends the program itself and leaves no child behind. Appending
  // lets several copies share the file.
  const std::string program = dir_.write(
      "file-manager", fmt::format("#!/bin/sh\necho $$ >>'{}'\nexec sleep 600\n", pids_file));
  // Without the execute bit the script could not be started at all.
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  actions_->file_manager = program;
  const auto reveal = [&] { return send("POST", fmt::format("/api/videos/{}/reveal", id)); };

  // The programs sleep far longer than the test takes, so no place becomes free while the limit is
  // being reached.
  for (std::size_t i = 0; i < kMaxFileManagers; ++i) {
    auto started = reveal();
    ASSERT_TRUE(started);
    EXPECT_EQ(started->status, 204);
  }
  auto refused = reveal();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 500);
  EXPECT_EQ(refused->body,
            fmt::format("{}: {} started programs are still running\n", program, kMaxFileManagers));

  // Each program, once it ends, is collected: no zombie is left and its place is free again.
  const auto pids = testing::wait_for_lines(pids_file, kMaxFileManagers);
  ASSERT_EQ(pids.size(), kMaxFileManagers);
  for (const auto& pid : pids) ::kill(std::stoi(pid), SIGKILL);
  // An ended process keeps its entry under /proc until its parent collects it, so the entry going
  // away is the proof. The wait is needed because collecting happens some time after the kill.
  for (const auto& pid : pids) {
    EXPECT_TRUE(testing::wait_until([&] { return !std::filesystem::exists("/proc/" + pid); }))
        << "process " << pid << " was not collected";
  }
  auto again = reveal();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 204);
  // The new program appends its id after the earlier ones, so the last line is the one still
  // running; it is killed so that it does not outlive the test.
  const auto all = testing::wait_for_lines(pids_file, kMaxFileManagers + 1);
  ASSERT_EQ(all.size(), kMaxFileManagers + 1);
  ::kill(std::stoi(all.back()), SIGKILL);
}

// Every action gives the same 404 for an id that is not a number and for a number without a row.
TEST_F(ActionsTest, UnknownVideos) {
  const std::string json = "application/json";
  for (const auto& [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"PUT", "progress"},
                                                        {"PUT", "watched"},
                                                        {"POST", "favorite"},
                                                        {"POST", "metadata"},
                                                        {"POST", "thumbnail"},
                                                        {"POST", "poster"},
                                                        {"POST", "reset"},
                                                        {"POST", "reveal"}}) {
    for (const std::string id : {"12x", "999"}) {
      SCOPED_TRACE(method + " " + path + " " + id);
      // The JSON body does not suit the poster upload, which answers 400 to a body that is no
      // form. Getting 404 there as well shows that the video is looked up before the body is
      // judged.
      auto reply = send(method, fmt::format("/api/videos/{}/{}", id, path), R"({"position":1})");
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->status, 404);
      EXPECT_EQ(reply->body, "404 page not found\n");
    }
  }
}

}  // namespace
}  // namespace telvaro::web
