/*
 * Tests the self-updater end to end against a local HTTP server (server_) that serves a manifest
 * and a signed tar.gz archive. The fixture points HOME and the XDG folders into a per-test
 * temporary root and lays out an installed 2.2.1 with its `.self-update` file list. An asio
 * io_context runs on a worker thread; the helpers wrap the updater's callbacks in promises, so
 * each test blocks until the answer arrives from that thread. A check must come first, because
 * download_and_install takes the resource id (rid) that a successful check handed out. Failure
 * cases compare snapshot() of the installation before and after to prove nothing changed.
 */
#include <gtest/gtest.h>
#include <malloc.h>
#include <sodium.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <future>
#include <map>
#include <mutex>
#include <sched.h>
#include <sstream>
#include <thread>

#include "stand_in_update_server.hpp"
#include "tavlin_shell/log.hpp"
#include "tavlin_shell/restart.hpp"
#include "tavlin_shell/updater.hpp"

namespace tu = tavlin_shell::updater;
namespace fs = std::filesystem;
using tavlin_shell::Json;
using tavlin_base::Result;
using tavlin_test::ArchiveEntry;

namespace {

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Permissions are set explicitly after writing so the process umask cannot alter the mode the
// tests rely on.
void write_file(const fs::path& path, const std::string& content, fs::perms perms = fs::perms(0644)) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
  fs::permissions(path, perms);
}

// Every entry under `dir`: its kind, permissions and a hash of its content or link target.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> entries;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // symlink_status records a link as a link; following it could read outside the tree or fail on
    // a dangling target.
    fs::file_status st = e.symlink_status();
    std::string content = fs::is_symlink(st) ? fs::read_symlink(e.path()).string()
                          : fs::is_regular_file(st) ? read_file(e.path())
                                                    : std::string();
    // 32 bytes of unkeyed BLAKE2b, enough to compare contents without keeping them.
    unsigned char hash[32];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(content.data()), content.size(),
                       nullptr, 0);
    // Keyed by relative path. The value joins type, permission bits and a content hash, so any
    // change in kind, mode, content or link target makes two snapshots differ.
    entries[fs::relative(e.path(), dir).string()] = std::to_string(static_cast<int>(st.type())) + ":" +
                                                     std::to_string(static_cast<unsigned>(st.permissions())) + ":" +
                                                     tavlin_test::base64({reinterpret_cast<char*>(hash), sizeof hash});
  }
  return entries;
}

const std::string kTarget(tu::build_target());
// Always a target different from the build's own, used to sign an archive for the wrong platform.
const std::string kOtherTarget = kTarget == "linux-aarch64" ? "linux-x86_64" : "linux-aarch64";

// The application directory of one release, as the release archive holds it.
std::vector<ArchiveEntry> release_files(const std::string& version) {
  // The executable is a script that writes its version and arguments to the file named in
  // UPDATER_TEST_MARKER, so the restart test can tell which version ran. The list also covers a
  // hard link, a symbolic link, and the `.self-update` marker without a file list.
  return {
      {"Tavlin", "", 0755, ArchiveEntry::Type::Directory},
      {"Tavlin/tavlin_desktop", "#!/bin/sh\necho \"" + version + " $*\" > \"$UPDATER_TEST_MARKER\"\n", 0755},
      {"Tavlin/tavlin", "client " + version, 0755},
      {"Tavlin/tavlin-client", "Tavlin/tavlin", 0755, ArchiveEntry::Type::Hardlink},
      {"Tavlin/icons/tray-icon.png", "tray " + version},
      {"Tavlin/icons/current.png", "icons/tray-icon.png", 0777, ArchiveEntry::Type::Symlink},
      {"Tavlin/.self-update", "unpacked from an update archive\n"},
  };
}

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id plus the test name give each test, and each concurrently running process, its
    // own root. remove_all clears what a crashed earlier run left.
    root_ = fs::temp_directory_path() /
            ("updater-test-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "home");
    // Every home and XDG location points at the test root, so the updater writes nothing into the
    // real user's folders.
    for (const char* var : {"HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME",
                            "XDG_RUNTIME_DIR"})
      ::setenv(var, (root_ / "home").c_str(), 1);
    place_installation(root_ / "opt");
    // One endpoint plus the key in the base64 settings form that read_public_key expects.
    settings_ = {{server_.url("/desktop/latest.json")}, key_.settings_pubkey()};
    // guard_ is constructed holding a work guard, so run() keeps waiting for work instead of
    // returning when the queue is empty.
    worker_ = std::thread([this] { io_.run(); });
  }

  // Order: the updater goes first while the io_context still runs its handlers. Then the guard is
  // released so run() can return, and only then is the worker joined; joining while the guard is
  // held would block forever.
  void TearDown() override {
    updater_.reset();
    guard_.reset();
    worker_.join();
    fs::remove_all(root_);
  }

  // The updater works on the io_context's thread: after this thread has unshared its mount
  // namespace, a new worker (started from here) shares it.
  void enter_mount_namespace() {
    // The old worker must finish before the new one starts. restart() is required because run()
    // has returned and left the io_context stopped.
    guard_.reset();
    worker_.join();
    io_.restart();
    guard_.emplace(asio::make_work_guard(io_));
    worker_ = std::thread([this] { io_.run(); });
  }

  // The installed 2.2.1 under `parent`/Tavlin.
  void place_installation(const fs::path& parent) {
    // The marker lists every file and the `icons` folder of 2.2.1. only-in-2.2.1.png is absent
    // from the new release, so a successful update must delete it.
    install_ = parent / "Tavlin";
    write_file(install_ / "tavlin_desktop", "#!/bin/sh\necho old\n", fs::perms(0755));
    write_file(install_ / "tavlin", "client 2.2.1", fs::perms(0755));
    write_file(install_ / "icons/tray-icon.png", "tray 2.2.1");
    write_file(install_ / "icons/only-in-2.2.1.png", "gone after the update");
    // As a release writes it: the application's own files, with the folders that hold them.
    write_file(install_ / ".self-update",
               "unpacked from an update archive\nfile: tavlin_desktop\nfile: tavlin\nfile: icons\n"
               "file: icons/tray-icon.png\nfile: icons/only-in-2.2.1.png\n");
    // A new Updater is bound to each installation path, so tests that move the installation call
    // this again.
    updater_ = std::make_unique<tu::Updater>(io_, tu::InstallLocation{install_, "tavlin_desktop"}, "Tavlin");
  }

  void publish(const std::string& version, const std::string& archive, const std::string& signature) {
    // The manifest lists a download only for kTarget. Its signature field is the base64 of the
    // signature file, as read_signature expects.
    server_.serve("/desktop/Tavlin_" + version + ".tar.gz", archive);
    Json manifest = {{"version", version},
                     {"notes", "Release " + version},
                     {"pub_date", "2026-03-01T12:00:00Z"},
                     {"platforms",
                      {{kTarget,
                        {{"url", server_.url("/desktop/Tavlin_" + version + ".tar.gz")},
                         {"signature", tavlin_test::base64(signature)}}}}}};
    server_.serve("/desktop/latest.json", manifest.dump(), "application/json");
  }

  void publish_release(const std::string& version) {
    std::string archive = tavlin_test::make_tar_gz(release_files(version));
    // sign_release writes a trusted comment naming the product, version and target, which the
    // updater compares with what it expects.
    publish(version, archive, key_.sign_release(archive, version));
  }

  // The page's calls, answered on the io_context and waited for here.
  Result<Json> command(std::string_view name, const Json& args, std::vector<Json>* events = nullptr) {
    // handle_command returns false for a command it does not know, and then the promise is never
    // set, hence the early return. Events are pushed from the io thread but only read after get(),
    // which orders the reads after the writes.
    std::promise<Result<Json>> answer;
    bool handled = tu::handle_command(
        *updater_, settings_, "2.2.1", name, args,
        [events](const Json& event) {
          if (events) events->push_back(event);
        },
        [&answer](Result<Json> result) { answer.set_value(std::move(result)); });
    if (!handled) return tavlin_base::fail("not handled");
    return answer.get_future().get();
  }

  Result<std::optional<tu::Update>> check(const std::string& current = "2.2.1") {
    std::promise<Result<std::optional<tu::Update>>> answer;
    // The callback runs on the worker thread; this thread blocks on the future until it does.
    updater_->check(settings_, current, [&](Result<std::optional<tu::Update>> r) { answer.set_value(std::move(r)); });
    return answer.get_future().get();
  }

  Result<void> install(std::int64_t rid) {
    std::promise<Result<void>> answer;
    // Progress events are dropped; only the final result matters to the callers.
    updater_->download_and_install(rid, [](const tu::DownloadEvent&) {}, [&](Result<void> r) { answer.set_value(r); });
    return answer.get_future().get();
  }

  // Nothing but the installation is left beside it.
  std::vector<std::string> beside_installation() const {
    std::vector<std::string> names;
    // Lists the parent folder, so leftover staging folders beside the installation show up.
    for (const auto& e : fs::directory_iterator(install_.parent_path())) names.push_back(e.path().filename().string());
    return names;
  }

  fs::path root_;
  fs::path install_;
  tavlin_test::StandInUpdateServer server_;
  tavlin_test::SigningKey key_ = tavlin_test::SigningKey::generate();
  tu::Settings settings_;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_{asio::make_work_guard(io_)};
  std::thread worker_;
  std::unique_ptr<tu::Updater> updater_;
};

TEST_F(UpdaterTest, NewerReleaseIsInstalledAndTheRestartRunsIt) {
  publish_release("2.3.0");
  Result<Json> found = command("check", Json::object());
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(found->is_object());
  EXPECT_EQ((*found)["version"], "2.3.0");
  EXPECT_EQ((*found)["currentVersion"], "2.2.1");
  EXPECT_EQ((*found)["date"], "2026-03-01T12:00:00Z");
  EXPECT_EQ((*found)["body"], "Release 2.3.0");
  ASSERT_TRUE((*found)["rid"].is_number_integer());

  // What a download killed midway left is cleared; a staging folder still in use (locked) and
  // folders that only look alike stay.
  const fs::path opt = install_.parent_path();
  // A staging folder with a leftover archive and no lock, like one a killed download leaves
  // behind; the next install must clear it.
  write_file(opt / ".Tavlin.update-k1LLed/update.tar.gz", "half an archive");
  fs::create_directories(opt / ".Tavlin.update-in_use");
  fs::create_directories(opt / ".Tavlin.update-notes-of-mine");
  // The exclusive flock held by this test marks the folder as in use, so the updater must leave it
  // in place.
  int in_use = ::open((opt / ".Tavlin.update-in_use").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(in_use, 0);
  ASSERT_EQ(::flock(in_use, LOCK_EX), 0);

  std::vector<Json> events;
  Result<Json> installed = command("download_and_install", {{"rid", (*found)["rid"]}, {"onEvent", 7}}, &events);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_TRUE(installed->is_null());

  // Started with the length, chunks that add up to it, Finished.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front()["event"], "Started");
  EXPECT_EQ(events.back(), Json({{"event", "Finished"}}));
  std::uint64_t received = 0;
  // Every event between the first and last must be Progress, and the chunk lengths must add up to
  // the contentLength announced by Started.
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    ASSERT_EQ(events[i]["event"], "Progress");
    received += events[i]["data"]["chunkLength"].get<std::uint64_t>();
  }
  EXPECT_EQ(events.front()["data"]["contentLength"], received);

  EXPECT_EQ(read_file(install_ / "tavlin"), "client 2.3.0");
  // The archive's hard link is recreated as a link to the same file, not as a copy.
  EXPECT_TRUE(fs::equivalent(install_ / "tavlin-client", install_ / "tavlin"));
  EXPECT_EQ(read_file(install_ / "icons/tray-icon.png"), "tray 2.3.0");
  EXPECT_EQ(fs::read_symlink(install_ / "icons/current.png"), "icons/tray-icon.png");
  // A file only 2.2.1 listed is gone after the update, so the folder's contents were replaced, not
  // merged.
  EXPECT_FALSE(fs::exists(install_ / "icons/only-in-2.2.1.png"));
  auto beside = beside_installation();
  std::sort(beside.begin(), beside.end());
  // The unlocked staging folder was removed while the locked one and the similarly named one
  // stayed.
  EXPECT_EQ(beside, (std::vector<std::string>{".Tavlin.update-in_use", ".Tavlin.update-notes-of-mine", "Tavlin"}));
  ::close(in_use);
  fs::remove_all(opt / ".Tavlin.update-in_use");
  fs::remove_all(opt / ".Tavlin.update-notes-of-mine");

  // The same update cannot be installed twice.
  Result<Json> again = command("download_and_install", {{"rid", (*found)["rid"]}});
  ASSERT_FALSE(again);
  // A rid is consumed by a successful install, so a second install with it is refused by name.
  EXPECT_EQ(again.error(), "no update with resource id " + (*found)["rid"].dump() + " is waiting to be installed");

  // The restart execs whatever now sits at the executable's path, with the original arguments.
  fs::path marker = root_ / "restarted";
  ::setenv("UPDATER_TEST_MARKER", marker.c_str(), 1);
  tu::ProcessImage image{install_ / "tavlin_desktop", {"tavlin_desktop", "--minimized", "two words"}};
  // restart execs, so it runs in a forked child to keep the test process itself. _exit(99) is
  // reached only if restart returns, which the exit-status check would catch.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    tu::restart(image);
    ::_exit(99);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // "two words" arrives as one argument, and $* prints it as it stands, so the marker shows the
  // new script ran with the original arguments after argv[0].
  EXPECT_EQ(read_file(marker), "2.3.0 --minimized two words\n");
}

TEST_F(UpdaterTest, SameOrOlderReleaseIsNoUpdate) {
  // The manifest lists no download for this target: it is not needed when nothing is newer.
  for (const char* version : {"2.2.1", "2.2.1+rebuild", "2.2.1-rc.1", "2.2.0", "1.99.99"}) {
    // Covers an equal version, an equal version with build metadata, a pre-release of the
    // installed version, and older versions; each counts as no update.
    server_.serve("/desktop/latest.json", Json{{"version", version}, {"platforms", Json::object()}}.dump());
    Result<Json> found = command("check", Json::object());
    ASSERT_TRUE(found) << version << ": " << found.error();
    EXPECT_TRUE(found->is_null()) << version;
  }
  // A pre-release of the installed version is older; the release after one is newer.
  publish_release("2.2.2-beta.1");
  auto found = check("2.2.1");
  ASSERT_TRUE(found) << found.error();
  EXPECT_TRUE(found->has_value());
}

TEST_F(UpdaterTest, FailuresNameTheCauseAndLeaveTheInstallationAsItWas) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error;  // the start of the expected text
    bool fails_at_check;
  };
  auto other_key = tavlin_test::SigningKey::generate();
  // Built once and shared by the cases that need a valid archive.
  const std::string archive = tavlin_test::make_tar_gz(release_files("2.3.0"));
  const std::string manifest_url = server_.url("/desktop/latest.json");
  const std::string archive_url = server_.url("/desktop/Tavlin_2.3.0.tar.gz");

  const Case cases[] = {
      {"tampered archive",
       [&] {
         std::string changed = archive;
         // XOR with 0x20 flips one bit of the middle byte after signing the original. Signing with
         // sign rather than sign_release still gives the content error, so the content check comes
         // before the trusted-comment check.
         changed[changed.size() / 2] ^= 0x20;
         publish("2.3.0", changed, key_.sign(archive));
       },
       "the update signature does not verify: the download is not the file that was signed", false},
      {"signed with another key", [&] { publish("2.3.0", archive, other_key.sign(archive)); },
       "the update was signed with another key (key id ", false},
      {"download breaks off",
       [&] {
         publish("2.3.0", archive, key_.sign_release(archive, "2.3.0"));
         // Serves only half the archive, so the download ends early.
         server_.serve_truncated("/desktop/Tavlin_2.3.0.tar.gz", archive, archive.size() / 2);
       },
       "the download from " + archive_url + " broke off after ", false},
      {"signature not readable",
       [&] {
         // A signature that is not base64 still passes the check; it is read only at install time,
         // so this case fails at install.
         server_.serve("/desktop/latest.json",
                       Json{{"version", "2.3.0"},
                            {"platforms", {{kTarget, {{"url", archive_url}, {"signature", "x"}}}}}}
                           .dump());
       },
       "the update signature is not valid: it is not base64 text", false},
      {"download answers 404",
       [&] {
         publish("2.3.0", archive, key_.sign_release(archive, "2.3.0"));
         server_.serve("/desktop/latest.json",
                       Json{{"version", "2.3.0"},
                            {"platforms",
                             {{kTarget,
                               {{"url", server_.url("/gone.tar.gz")},
                                {"signature", tavlin_test::base64(key_.sign_release(archive, "2.3.0"))}}}}}}
                           .dump());
       },
       "the update server answered HTTP 404 for " + server_.url("/gone.tar.gz"), false},
      {"archive without the executable",
       [&] {
         std::vector<ArchiveEntry> files = release_files("2.3.0");
         // Index 1 in release_files is the executable script, so the archive lacks the program the
         // updater looks for.
         files.erase(files.begin() + 1);
         std::string bad = tavlin_test::make_tar_gz(files);
         publish("2.3.0", bad, key_.sign_release(bad, "2.3.0"));
       },
       "the update archive does not hold the application: expected one folder with tavlin_desktop in it", false},
      {"archive escaping its folder",
       [&] {
         std::vector<ArchiveEntry> files = release_files("2.3.0");
         files.push_back({"Tavlin/../../escaped", "outside"});
         std::string bad = tavlin_test::make_tar_gz(files);
         publish("2.3.0", bad, key_.sign_release(bad, "2.3.0"));
       },
       "the update archive holds an unsafe path: Tavlin/../../escaped", false},
      {"hard link out of the archive",
       [&] {
         std::vector<ArchiveEntry> files = release_files("2.3.0");
         files.push_back({"Tavlin/passwd", "/etc/passwd", 0644, ArchiveEntry::Type::Hardlink});
         std::string bad = tavlin_test::make_tar_gz(files);
         publish("2.3.0", bad, key_.sign_release(bad, "2.3.0"));
       },
       "the update archive holds an unsafe link: /etc/passwd", false},
      {"hard link to what the archive does not hold",
       [&] {
         std::vector<ArchiveEntry> files = release_files("2.3.0");
         files.push_back({"Tavlin/escape", "Tavlin/../../opt/Tavlin/tavlin", 0644, ArchiveEntry::Type::Hardlink});
         std::string bad = tavlin_test::make_tar_gz(files);
         publish("2.3.0", bad, key_.sign_release(bad, "2.3.0"));
       },
       "the update archive holds an unsafe link: Tavlin/../../opt/Tavlin/tavlin", false},
      {"archive that could not update itself again",
       [&] {
         std::vector<ArchiveEntry> files = release_files("2.3.0");
         // The marker is the last entry of release_files, so pop_back removes `.self-update`.
         files.pop_back();
         std::string bad = tavlin_test::make_tar_gz(files);
         publish("2.3.0", bad, key_.sign_release(bad, "2.3.0"));
       },
       "the update archive does not hold the application: its folder has no .self-update file", false},
      {"older signed archive offered as a newer version",
       [&] {
         std::string old = tavlin_test::make_tar_gz(release_files("2.2.0"));
         // A validly signed older archive published under 99.0.0: only the trusted comment's
         // version shows the mismatch.
         publish("99.0.0", old, key_.sign_release(old, "2.2.0"));
       },
       "the update signature is not for Tavlin 99.0.0 " + kTarget + ": its trusted comment is \"Tavlin 2.2.0 " +
           kTarget + "\"",
       false},
      {"archive signed for another platform",
       [&] { publish("2.3.0", archive, key_.sign_release(archive, "2.3.0", kOtherTarget)); },
       "the update signature is not for Tavlin 2.3.0 " + kTarget + ": its trusted comment is \"Tavlin 2.3.0 " +
           kOtherTarget + "\"",
       false},
      {"archive of another product",
       [&] { publish("2.3.0", archive, key_.sign(archive, "Other 2.3.0 " + kTarget)); },
       "the update signature is not for Tavlin 2.3.0 " + kTarget + ": its trusted comment is \"Other 2.3.0 " +
           kTarget + "\"",
       false},
      {"comment that only names the version and target among other words",
       [&] { publish("2.3.0", archive, key_.sign(archive, "Tavlin 2.3.0 " + kTarget + " extra")); },
       "the update signature is not for Tavlin 2.3.0 " + kTarget + ": its trusted comment is \"Tavlin 2.3.0 " +
           kTarget + " extra\"",
       false},
      {"absolute symbolic link",
       [&] {
         std::vector<ArchiveEntry> files = release_files("2.3.0");
         files.push_back({"Tavlin/etc", "/etc", 0777, ArchiveEntry::Type::Symlink});
         std::string bad = tavlin_test::make_tar_gz(files);
         publish("2.3.0", bad, key_.sign_release(bad, "2.3.0"));
       },
       "the update archive holds a link that leads out of its folder: Tavlin/etc -> /etc", false},
      {"symbolic link that climbs out of the folder",
       [&] {
         std::vector<ArchiveEntry> files = release_files("2.3.0");
         // From Tavlin/icons, ../../Other resolves beside the Tavlin folder, outside what the
         // archive owns.
         files.push_back({"Tavlin/icons/up", "../../Other", 0777, ArchiveEntry::Type::Symlink});
         std::string bad = tavlin_test::make_tar_gz(files);
         publish("2.3.0", bad, key_.sign_release(bad, "2.3.0"));
       },
       "the update archive holds a link that leads out of its folder: Tavlin/icons/up -> ../../Other", false},
      {"download without end",
       [&] {
         // Random bytes: the archive stays larger than the limit however it is compressed.
         std::vector<ArchiveEntry> files = release_files("2.3.0");
         // 96 × 1024 = 98304 random bytes against a limit of 65536. A fresh Updater with that
         // limit replaces the fixture's for this and the following cases.
         std::string noise(96 * 1024, '\0');
         randombytes_buf(noise.data(), noise.size());
         files.push_back({"Tavlin/big.bin", noise});
         std::string big = tavlin_test::make_tar_gz(files);
         publish("2.3.0", big, key_.sign_release(big, "2.3.0"));
         updater_ = std::make_unique<tu::Updater>(io_, tu::InstallLocation{install_, "tavlin_desktop"}, "Tavlin",
                                                  kTarget, tu::Limits{.archive = 64 * 1024});
       },
       "the update download from " + archive_url + " is larger than 64 KiB", false},
      {"not an archive",
       [&] {
         std::string bad = "this is not gzip";
         publish("2.3.0", bad, key_.sign_release(bad, "2.3.0"));
       },
       "the update archive could not be unpacked: ", false},
      {"manifest 404", [&] { settings_.endpoints = {server_.url("/desktop/missing.json")}; },
       "the update server answered HTTP 404 for " + server_.url("/desktop/missing.json"), true},
      {"manifest not JSON", [&] { server_.serve("/desktop/latest.json", "<html>Bad gateway</html>", "text/html"); },
       "the update manifest is not valid JSON", true},
      {"no download for this target",
       [&] {
         server_.serve("/desktop/latest.json",
                       Json{{"version", "2.3.0"}, {"platforms", {{"darwin-aarch64", Json::object()}}}}.dump());
       },
       "the update manifest has no download for " + kTarget, true},
  };

  const auto before = snapshot(install_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each arrange overwrites what the server serves, so every case starts from its own manifest
    // and archive.
    c.arrange();
    auto found = check();
    settings_.endpoints = {manifest_url};
    std::string error;
    if (c.fails_at_check) {
      ASSERT_FALSE(found);
      error = found.error();
    } else {
      ASSERT_TRUE(found) << found.error();
      ASSERT_TRUE(found->has_value());
      Result<void> installed = install((*found)->rid);
      ASSERT_FALSE(installed);
      error = installed.error();
    }
    // Only the prefix is compared, because several messages end with variable text such as a byte
    // count, a key id or an unpack error.
    EXPECT_EQ(error.substr(0, c.error.size()), c.error) << error;
    EXPECT_EQ(snapshot(install_), before);
    // No staging folder may be left beside the installation after any failure.
    EXPECT_EQ(beside_installation(), std::vector<std::string>{"Tavlin"});
  }
  // The `..` entry must not have been written outside the install root at any point.
  EXPECT_FALSE(fs::exists(root_ / "escaped"));
}

// A copy from the system's package manager or a build tree is not the updater's to replace: the
// check that finds a newer version says why it cannot be installed (and logs it at warn), the
// install fails before any download, and nothing changes.
TEST_F(UpdaterTest, OnlyAWritableCopyFromAnUpdateArchiveIsReplaced) {
  publish_release("2.3.0");
  struct Case {
    const char* name;
    std::function<bool()> arrange;  // false: cannot be arranged here
    std::string error;
  };
  const Case cases[] = {
      {"installed by the package manager or run from a build",
       [&] {
         // Without the marker the copy counts as installed by other means.
         fs::remove(install_ / ".self-update");
         return true;
       },
       "the application in " + (root_ / "opt/Tavlin").string() +
           " was not installed from an update archive and cannot update itself: update it through the "
           "system's package manager"},
      // Root writes anywhere: a read-only file system stands for a copy the user cannot write.
      {"not writable by the user",
       [&] {
         fs::path ro = root_ / "ro";
         fs::create_directories(ro);
         // unshare gives this process its own mount namespace. Making / private recursively keeps
         // the new mounts out of the host's namespace. Any failure, for example missing privilege,
         // returns false, and the case is skipped.
         if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
             ::mount("tmpfs", ro.c_str(), "tmpfs", 0, "size=256k") != 0)
           return false;
         // The existing worker thread was started before unshare and would not see the new mounts,
         // so it is replaced.
         enter_mount_namespace();
         updater_.reset();
         place_installation(ro);
         // Remounted read-only only after place_installation has written the files.
         return ::mount(nullptr, ro.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
       },
       "the application in " + (root_ / "ro/Tavlin").string() + " cannot update itself: the folder cannot be written"},
  };
  std::mutex logged_mutex;
  std::vector<std::string> logged;
  // The sink collects lines under a mutex because the updater logs from the io thread while this
  // thread reads.
  tavlin_shell::log::set_max_level(tavlin_shell::log::Level::Warn);
  const int sink = tavlin_shell::log::add_sink([&](std::string_view line) {
    std::lock_guard lock(logged_mutex);
    logged.emplace_back(line);
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.arrange()) {
      std::cout << "skipped: " << c.name << " (cannot mount a file system here)\n";
      continue;
    }
    const auto before = snapshot(install_);
    const auto beside = beside_installation();
    {
      std::lock_guard lock(logged_mutex);
      logged.clear();
    }
    auto found = check();
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error(), c.error);
    {
      std::lock_guard lock(logged_mutex);
      // Exactly one warning per refused check, naming the version and the same cause the check
      // returned.
      ASSERT_EQ(logged.size(), 1u);
      EXPECT_NE(logged[0].find("[WARN] version 2.3.0 is available but cannot be installed: " + c.error),
                std::string::npos)
          << logged[0];
    }
    // A page that asks to install what an earlier check offered is refused the same way.
    Result<void> installed = install(1);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), "no update with resource id 1 is waiting to be installed");
    EXPECT_EQ(server_.requests("/desktop/Tavlin_2.3.0.tar.gz"), 0);
    EXPECT_EQ(snapshot(install_), before);
    EXPECT_EQ(beside_installation(), beside);
  }
  // The sink captures `logged` by reference, so it is removed before the vector goes out of scope.
  tavlin_shell::log::remove_sink(sink);
  updater_.reset();
  ::umount2((root_ / "ro").c_str(), MNT_DETACH);
}

// A self-update replaces the whole folder: one that also holds what did not come with the
// application (the archive unpacked into ~/bin, notes beside it) is refused, and nothing in it is
// touched. The marker lists what the installed version put there; without a list, only what the
// new version holds is the application's.
TEST_F(UpdaterTest, FilesThatDidNotComeWithTheApplicationAreNeverDeleted) {
  publish_release("2.3.0");
  const std::string refusal = "the application in " + (root_ / "opt/Tavlin").string() +
                              " cannot update itself: its folder also holds ";
  const std::string advice = ", which did not come with the application and which an update would delete; move it "
                             "elsewhere, or install the new version by unpacking its archive yourself";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error;  // empty: installed
    bool downloaded;    // the refusal needed the new version's list
  };
  const Case cases[] = {
      {"another program beside it", [&] { write_file(install_ / "other-tool", "#!/bin/sh\n", fs::perms(0755)); },
       refusal + "other-tool" + advice, false},
      {"notes in a folder of the user's",
       [&] { write_file(install_ / "notes/todo.txt", "buy milk"); }, refusal + "notes" + advice, false},
      {"a file of the user's among the application's",
       [&] { write_file(install_ / "icons/mine.png", "mine"); }, refusal + "icons/mine.png" + advice, false},
      {"a marker without a list, and a file the new version does not hold",
       [&] { write_file(install_ / ".self-update", "unpacked from an update archive\n"); },
       refusal + "icons/only-in-2.2.1.png" + advice, true},
      {"a marker without a list, and only what the new version holds",
       [&] {
         // With the one extra file removed, everything present is also in 2.3.0, and the install
         // succeeds.
         write_file(install_ / ".self-update", "unpacked from an update archive\n");
         fs::remove(install_ / "icons/only-in-2.2.1.png");
       },
       "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh installation and a new Updater, so no case sees another's
    // leftovers.
    fs::remove_all(install_.parent_path());
    updater_.reset();
    place_installation(root_ / "opt");
    c.arrange();
    // The server's request count accumulates across cases, so the download count is compared
    // against this starting value.
    const int downloads = server_.requests("/desktop/Tavlin_2.3.0.tar.gz");
    const auto before = snapshot(install_);
    auto found = check();
    // What the installed version's list tells apart is refused by the check itself.
    if (!c.downloaded) {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error(), c.error);
      EXPECT_EQ(server_.requests("/desktop/Tavlin_2.3.0.tar.gz"), downloads);
      EXPECT_EQ(snapshot(install_), before);
      continue;
    }
    ASSERT_TRUE(found && found->has_value());
    Result<void> installed = install((*found)->rid);
    // Only cases that need the new version's list reach this point, and each of them makes exactly
    // one download request.
    EXPECT_EQ(server_.requests("/desktop/Tavlin_2.3.0.tar.gz") - downloads, c.downloaded ? 1 : 0);
    EXPECT_EQ(beside_installation(), std::vector<std::string>{"Tavlin"});
    if (c.error.empty()) {
      ASSERT_TRUE(installed) << installed.error();
      EXPECT_EQ(read_file(install_ / "tavlin"), "client 2.3.0");
      continue;
    }
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), c.error);
    EXPECT_EQ(snapshot(install_), before);
  }
}

// Checks run on the runtime and start no thread: under a task limit (a cgroup's TasksMax) no
// thread may be had, and every check must still answer. Repeated checks keep nothing.
TEST_F(UpdaterTest, RepeatedChecksStartNoThreadAndKeepNothing) {
  auto status_field = [](const std::string& name) {
    // Finds the line starting with "Name:" and parses the number after it. stoull skips the
    // leading blanks and stops at the " kB" unit. A missing field gives 0.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind(name + ":", 0) == 0) return std::stoull(line.substr(name.size() + 1));
    return 0ull;
  };
  // One malloc arena: threads that overlap would otherwise each reserve one of 64 MiB.
  ::mallopt(M_ARENA_MAX, 1);
  publish_release("2.3.0");
  // A first check before measuring, so one-time setup is not counted as growth.
  ASSERT_TRUE(check());
  const unsigned long long before = status_field("VmSize");
  const unsigned long long threads = status_field("Threads");
  // Counted while the server answers, when a check's own thread would be waiting for the reply.
  std::atomic<unsigned long long> most_threads{threads};
  // Runs as each request is answered. The compare-exchange loop raises most_threads to the current
  // count; on failure it reloads `seen` and stops once `now` is no longer larger.
  server_.on_request([&](const std::string&, int) {
    unsigned long long now = status_field("Threads");
    for (unsigned long long seen = most_threads; now > seen && !most_threads.compare_exchange_weak(seen, now);) {
    }
  });
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(check());
  server_.on_request(nullptr);
  // The thread count never rose above the baseline while any of the 100 checks waited for its
  // reply.
  EXPECT_EQ(most_threads.load(), threads);
  // A kept thread holds its 8 MiB stack: 100 of them would add 800 MiB.
  const unsigned long long after = status_field("VmSize");
  // VmSize is in kB: 256 × 1024 kB is a 256 MiB bound, and dividing the kB growth by 1024 prints
  // it in MiB.
  EXPECT_LT(after, before + 256 * 1024) << "the virtual size grew by " << (after - before) / 1024 << " MiB";
}

TEST_F(UpdaterTest, EndpointsAreTriedInOrderAndAnUnreachableOneIsNamed) {
  // A port that was just free: nothing listens there.
  std::string dead;
  {
    // The server is destroyed at the end of the block, closing its port, so the URL points at an
    // address nobody answers.
    tavlin_test::StandInUpdateServer gone;
    dead = gone.url("/desktop/latest.json");
  }
  settings_.endpoints = {dead};
  auto unreachable = check();
  ASSERT_FALSE(unreachable);
  // rfind with position 0 can only match at the start, so this is a prefix test; the reason after
  // the colon comes from the system.
  EXPECT_EQ(unreachable.error().rfind("could not reach the update server at " + dead + ": ", 0), 0u)
      << unreachable.error();

  publish_release("2.3.0");
  // The unreachable endpoint comes first; the check falls through to the working one and finds the
  // update.
  settings_.endpoints = {dead, server_.url("/desktop/latest.json")};
  auto found = check();
  ASSERT_TRUE(found) << found.error();
  EXPECT_TRUE(found->has_value());
}

TEST_F(UpdaterTest, InvalidSettingsAndArgumentsFailBeforeAnyRequest) {
  publish_release("2.3.0");
  // A key text that is not base64 fails the check before any request is sent.
  settings_.pubkey = "@UPDATE_KEY_PUB_BASE64@";
  auto bad_key = check();
  ASSERT_FALSE(bad_key);
  EXPECT_EQ(bad_key.error(), "the built-in update public key is not valid: it is not base64 text");
  settings_.pubkey = key_.settings_pubkey();
  auto bad_version = check("2.2");
  ASSERT_FALSE(bad_version);
  EXPECT_EQ(bad_version.error(), "the installed version \"2.2\" is not a semantic version");
  // Neither failure reached the server: the key and the installed version are validated before the
  // manifest is fetched.
  EXPECT_EQ(server_.requests("/desktop/latest.json"), 0);

  const std::string prefix = "invalid args `rid` for command `plugin:updater|download_and_install`: ";
  // Argument errors name the argument and the fully qualified command, whether the key is missing
  // or has the wrong type.
  EXPECT_EQ(command("download_and_install", Json::object()).error(),
            prefix + "command plugin:updater|download_and_install missing required key rid");
  EXPECT_EQ(command("download_and_install", {{"rid", "1"}}).error(), prefix + "invalid type: string, expected an integer");
  // An unknown command name is not handled at all, so no answer is awaited.
  EXPECT_EQ(command("download", Json::object()).error(), "not handled");
}

// A disk that fills up while the update is unpacked: a small file system of its own, in a mount
// namespace of this test process (each test case runs in a process of its own under CTest).
TEST_F(UpdaterTest, FullDiskIsReportedAndTheInstallationStays) {
  fs::path small = root_ / "small";
  fs::create_directories(small);
  // The same mount-namespace steps as the read-only case; the test is skipped where mounting is
  // not allowed.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=256k") != 0)
    GTEST_SKIP() << "cannot mount a small file system here";
  enter_mount_namespace();
  updater_.reset();
  place_installation(small);

  // Random bytes do not compress: the archive fits, its contents do not.
  std::vector<ArchiveEntry> files = release_files("2.3.0");
  // 160 KiB of random bytes. The staging folder lies beside the installation, inside the same 256k
  // tmpfs, so the downloaded archive and its unpacked contents cannot both fit.
  std::string noise(160 * 1024, '\0');
  randombytes_buf(noise.data(), noise.size());
  files.push_back({"Tavlin/big.bin", noise});
  std::string archive = tavlin_test::make_tar_gz(files);
  publish("2.3.0", archive, key_.sign_release(archive, "2.3.0"));

  const auto before = snapshot(install_);
  auto found = check();
  ASSERT_TRUE(found && found->has_value());
  Result<void> installed = install((*found)->rid);
  ASSERT_FALSE(installed);
  // Only the start of the message is fixed; it ends with the folder that ran out of space.
  EXPECT_EQ(installed.error().rfind("the disk is full: there is not enough space for the update in ", 0), 0u)
      << installed.error();
  EXPECT_EQ(snapshot(install_), before);
  EXPECT_EQ(beside_installation(), std::vector<std::string>{"Tavlin"});
  // The updater is destroyed before the unmount so it holds nothing in the file system being
  // detached.
  updater_.reset();
  ::umount2(small.c_str(), MNT_DETACH);
}

}  // namespace
