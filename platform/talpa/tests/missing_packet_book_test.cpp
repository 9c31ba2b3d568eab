#include "talpa/missing_packet_book.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace std::chrono_literals;

int g_buffers[2];
const void* const kFirst = &g_buffers[0];
const void* const kSecond = &g_buffers[1];

TEST(MissingPacketBook, EachImageGetsTheStreamCountSinceTheImageBefore) {
  talpa::MissingPacketBook book;
  book.restart(10);
  book.bufferDone(kFirst, 1, 13);
  book.bufferDone(kSecond, 2, 13);
  EXPECT_EQ(book.take(kFirst, 1, 0us), 3u);
  EXPECT_EQ(book.take(kSecond, 2, 0us), 0u);
}

// The stream hands the buffer out, then books it: the fetch that came first
// still gets the count, and the buffer's next image does not.
TEST(MissingPacketBook, AFetchBeforeTheBookingWaitsForIt) {
  talpa::MissingPacketBook book;
  book.restart(0);
  std::thread stream([&] {
    std::this_thread::sleep_for(20ms);
    book.bufferDone(kFirst, 1, 4);
  });
  EXPECT_EQ(book.take(kFirst, 1, 10s), 4u);
  stream.join();
  book.bufferDone(kFirst, 65, 4);
  EXPECT_EQ(book.take(kFirst, 65, 0us), 0u);
}

// A booking that comes after its fetch gave up, or never comes, costs the
// buffer's next image neither its count nor a wait.
TEST(MissingPacketBook, ALateOrMissingBookingIsNotGivenToTheBuffersNextImage) {
  talpa::MissingPacketBook book;
  book.restart(0);
  EXPECT_EQ(book.take(kFirst, 1, 1ms), 0u);
  book.bufferDone(kFirst, 1, 5);  // the image fetched above, too late
  EXPECT_EQ(book.take(kFirst, 65, 1ms), 0u);
  book.bufferDone(kFirst, 129, 7);
  EXPECT_EQ(book.take(kFirst, 129, 10s), 2u);
}

TEST(MissingPacketBook, ARestartForgetsWhatWasBooked) {
  talpa::MissingPacketBook book;
  book.restart(0);
  book.bufferDone(kFirst, 1, 5);
  book.restart(5);
  book.bufferDone(kSecond, 1, 6);
  EXPECT_EQ(book.take(kSecond, 1, 0us), 1u);
  EXPECT_EQ(book.take(kFirst, 1, 1ms), 0u);
}

}  // namespace
