#include "pkg/mconc/thread_spares.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vellicor::mconc {
namespace {

// Blocks freed by the kinds below, counted by their deleter.
std::atomic<int> freed{0};

struct Block {
  char bytes[256];
};

struct CountedBlocks {
  using Type = Block;
  static constexpr size_t kMax = 8;
  static void Free(Block* p) {
    freed.fetch_add(1);
    delete p;
  }
};
using Blocks = ThreadSpareList<CountedBlocks>;

struct CountingDelete {
  void operator()(std::string* s) const {
    freed.fetch_add(1);
    delete s;
  }
};
// A buffer held through a counting owner: its room is the string's capacity.
struct CountedBuffer {
  using Type = std::unique_ptr<std::string, CountingDelete>;
  static constexpr size_t kMaxBytes = 4096;
  static size_t Bytes(const Type& b) { return b ? b->capacity() : 0; }
};
using Buffer = ThreadSpare<CountedBuffer>;

struct Text {
  using Type = std::string;
  static constexpr size_t kMaxBytes = 1024;
  static size_t Bytes(const std::string& s) { return s.capacity(); }
};
using TextSpare = ThreadSpare<Text>;

CountedBuffer::Type BufferOf(size_t room) {
  CountedBuffer::Type b(new std::string);
  b->reserve(room);
  return b;
}

// Runs `fn` on a thread of its own, to its end.
template <class Fn>
void OnThread(Fn fn) {
  std::thread t(fn);
  t.join();
}

// A burst takes and gives back far more than a thread keeps, and grows leased objects past their
// bound: once it is over, the thread holds what each kind's bound allows and no more, the rest
// freed as it came back.
TEST(ThreadSpares, AnIdleThreadHoldsWithinTheBoundAfterABurst) {
  struct Case {
    const char* name;
    int blocks;          // taken at once, then all given back
    size_t buffer_room;  // of each buffer given back, biggest last
    size_t text_grown;   // what a lease's text grows to
    size_t want_blocks_kept;
    size_t want_buffer_bytes;
    size_t want_text_bytes_at_most;
  } cases[] = {
      {"within every bound", 3, 1024, 100, 3, 1024, Text::kMaxBytes},
      {"past every bound", 50, 100000, 50000, CountedBlocks::kMax, 0, std::string().capacity()},
      {"exactly at the bounds", CountedBlocks::kMax, CountedBuffer::kMaxBytes, 0,
       CountedBlocks::kMax, CountedBuffer::kMaxBytes, Text::kMaxBytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OnThread([&] {
      freed = 0;
      std::vector<Block*> taken;
      for (int i = 0; i < c.blocks; ++i) {
        Block* b = Blocks::Take();
        taken.push_back(b != nullptr ? b : new Block);
      }
      for (Block* b : taken) Blocks::Give(b);
      const int blocks_freed = freed.exchange(0);
      EXPECT_EQ(blocks_freed, c.blocks - static_cast<int>(c.want_blocks_kept));

      for (size_t room : {c.buffer_room / 4, c.buffer_room / 2, c.buffer_room}) {
        Buffer::Give(BufferOf(room));
        CountedBuffer::Type again = Buffer::Take();
        ASSERT_TRUE(!again || again->capacity() >= room);
        Buffer::Give(std::move(again));
      }
      {
        const TextSpare::Lease text;
        text->assign(c.text_grown, 'x');
      }

      const size_t want = c.want_blocks_kept * sizeof(Block) + c.want_buffer_bytes;
      EXPECT_GE(ThreadSpareBytes(), want);
      EXPECT_LE(ThreadSpareBytes(), want + c.want_text_bytes_at_most);
      EXPECT_LE(ThreadSpareBytes(), ThreadSpareBound());
      EXPECT_EQ(ThreadSpareBound(),
                CountedBlocks::kMax * sizeof(Block) + CountedBuffer::kMaxBytes + Text::kMaxBytes);
    });
  }
}

// What a thread keeps is freed as it ends, and so is what it gives back while it ends (here from
// another thread-local's destructor, run after its spares are gone).
TEST(ThreadSpares, AThreadsSparesAreFreedAsItEnds) {
  freed = 0;
  struct GivesBackAtExit {
    Block* block = nullptr;
    ~GivesBackAtExit() {
      if (block != nullptr) Blocks::Give(block);
    }
  };
  OnThread([] {
    // Made before the thread's list: destroyed after it.
    static thread_local GivesBackAtExit late;
    for (int i = 0; i < 5; ++i) Blocks::Give(new Block);
    Buffer::Give(BufferOf(100));
    late.block = Blocks::Take();
    EXPECT_EQ(freed.load(), 0);
  });
  EXPECT_EQ(freed.load(), 5 + 1);
}

// A spare given back on one thread is not seen by another, which takes none and keeps its own;
// the first thread finds its own spare again.
TEST(ThreadSpares, ASpareTakenOnOneThreadIsNotSeenByAnother) {
  std::atomic<int> step{0};
  std::thread first([&] {
    Block* b = new Block;
    Blocks::Give(b);
    step = 1;
    while (step.load() != 2) std::this_thread::yield();
    EXPECT_EQ(Blocks::Take(), b);
    delete b;
  });
  std::thread second([&] {
    while (step.load() != 1) std::this_thread::yield();
    EXPECT_EQ(Blocks::Take(), nullptr);
    EXPECT_EQ(ThreadSpareBytes(), 0u);
    step = 2;
  });
  first.join();
  second.join();
}

// A lease taken while the thread's object is lent gets one of its own: the two never share.
TEST(ThreadSpares, ANestedLeaseGetsAnObjectOfItsOwn) {
  OnThread([] {
    const TextSpare::Lease outer;
    outer->assign("outer");
    {
      const TextSpare::Lease inner;
      EXPECT_NE(&*inner, &*outer);
      EXPECT_TRUE(inner->empty());
      inner->assign("inner");
    }
    EXPECT_EQ(*outer, "outer");
  });
}

}  // namespace
}  // namespace vellicor::mconc
