// The save over a held document swaps its new document in and looks afterwards at what it
// displaced. What happens inside that window, and on a file system that cannot swap, cannot be
// staged from outside the call: this executable's own renameat2 (the store calls it for every
// exchange) passes each call on to the kernel, and first runs what a test put in its place: a
// successor's document renamed over the loaded one an instant before the swap, or the refusal
// of a file system without RENAME_EXCHANGE.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "tolva_qemu/cluster_state/store.h"

using namespace tolva_qemu;
using namespace tolva_qemu::cluster_state;

namespace {

std::function<void()> before_exchange;  // run once, just before the next exchange
bool refuse_exchange = false;           // EINVAL, as a file system that cannot swap answers
int exchanges = 0;

}  // namespace

extern "C" int renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, unsigned int flags) {
  if (flags & RENAME_EXCHANGE) {
    ++exchanges;
    if (auto run = std::exchange(before_exchange, nullptr)) run();
    if (refuse_exchange) {
      errno = EINVAL;
      return -1;
    }
  }
  return static_cast<int>(::syscall(SYS_renameat2, olddirfd, oldpath, newdirfd, newpath, flags));
}

namespace {

const std::string kSlot = "s";

ClusterState state_named(std::string name) {
  ClusterState state;
  state.slot = kSlot;
  state.name = std::move(name);
  state.backend = Backend::Native;
  state.schematic_id = "abc";
  state.talos_version = "v1.7.0";
  state.created_at = "2026-01-01T00:00:00Z";
  return state;
}

std::string pretty(const ClusterState& state) { return *encode_cluster_state_pretty(state); }

class Exchange : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir);
    tolva_test::write_text(doc, pretty(state_named("old")));
    exchanges = 0;
  }
  void TearDown() override {
    before_exchange = nullptr;
    refuse_exchange = false;
  }
  LoadedClusterState load() {
    auto loaded = load_held_cluster_state(nullptr, tmp.path(), "s");
    if (!loaded || !*loaded) throw std::runtime_error("the document did not load");
    return std::move(**loaded);
  }
  std::string save(const LoadedClusterState& loaded) {
    auto saved = save_held_cluster_state(nullptr, tmp.path(), loaded, state_named("new"));
    if (!saved) return saved.error().chain();
    return *saved == HeldSave::Saved ? "saved" : "left as found";
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  tolva_test::TempDir tmp;
  const std::string dir = tmp.path() + "/clusters/s";
  const std::string doc = dir + "/cluster-state.json";
};

TEST_F(Exchange, AnUnchangedDocumentIsSwappedOutAndRemoved) {
  const LoadedClusterState loaded = load();
  EXPECT_EQ(save(loaded), "saved");
  EXPECT_EQ(exchanges, 1);
  EXPECT_EQ(tolva_test::read_text(doc), pretty(state_named("new")));
  EXPECT_EQ(entries(), std::vector<std::string>{"cluster-state.json"});
}

// The successor's document lands in the window between the save's last look and its swap: the
// swap displaces it, the look afterwards sees that, and it is swapped back; the save's own file
// goes, and nothing else is left.
TEST_F(Exchange, ADocumentReplacedJustBeforeTheSwapIsPutBack) {
  const LoadedClusterState loaded = load();
  const std::string theirs = pretty(state_named("theirs"));
  before_exchange = [&] { tolva_test::publish_text(doc, theirs); };
  EXPECT_EQ(save(loaded), "left as found");
  EXPECT_EQ(exchanges, 2) << "swapped in, then back";
  EXPECT_EQ(tolva_test::read_text(doc), theirs);
  EXPECT_EQ(entries(), std::vector<std::string>{"cluster-state.json"});
}

// Rewritten in place in that window: the same file, other bytes. Put back just the same.
TEST_F(Exchange, ADocumentRewrittenJustBeforeTheSwapIsPutBack) {
  const LoadedClusterState loaded = load();
  const std::string theirs = pretty(state_named("theirs"));
  before_exchange = [&] { tolva_test::write_text(doc, theirs); };
  EXPECT_EQ(save(loaded), "left as found");
  EXPECT_EQ(tolva_test::read_text(doc), theirs);
  EXPECT_EQ(entries(), std::vector<std::string>{"cluster-state.json"});
}

// A file system that cannot swap: the check, then the rename.
TEST_F(Exchange, WithoutExchangeTheDocumentIsCheckedThenRenamedOver) {
  refuse_exchange = true;
  const LoadedClusterState loaded = load();
  EXPECT_EQ(save(loaded), "saved");
  EXPECT_EQ(tolva_test::read_text(doc), pretty(state_named("new")));
  EXPECT_EQ(entries(), std::vector<std::string>{"cluster-state.json"});

  const LoadedClusterState again = load();
  const std::string theirs = pretty(state_named("theirs"));
  before_exchange = [&] { tolva_test::publish_text(doc, theirs); };
  EXPECT_EQ(save(again), "left as found");
  EXPECT_EQ(tolva_test::read_text(doc), theirs);
  EXPECT_EQ(entries(), std::vector<std::string>{"cluster-state.json"});
}

}  // namespace
