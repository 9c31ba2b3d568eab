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
  book.bufferDone(kFirst, 13);
  book.bufferDone(kSecond, 13);
  EXPECT_EQ(book.take(kFirst, 0us), 3u);
  EXPECT_EQ(book.take(kSecond, 0us), 0u);
}

// The stream hands the buffer out, then books it: the fetch that came first
// still gets the count, and the buffer's next image does not.
TEST(MissingPacketBook, AFetchBeforeTheBookingWaitsForIt) {
  talpa::MissingPacketBook book;
  book.restart(0);
  std::thread stream([&] {
    std::this_thread::sleep_for(20ms);
    book.bufferDone(kFirst, 4);
  });
  EXPECT_EQ(book.take(kFirst, 10s), 4u);
  stream.join();
  book.bufferDone(kFirst, 4);
  EXPECT_EQ(book.take(kFirst, 0us), 0u);
}

TEST(MissingPacketBook, ALateBookingIsDroppedNotGivenToTheBuffersNextImage) {
  talpa::MissingPacketBook book;
  book.restart(0);
  EXPECT_EQ(book.take(kFirst, 1ms), 0u);
  book.bufferDone(kFirst, 5);   // the image fetched above, too late
  book.bufferDone(kFirst, 7);   // the buffer's next image
  EXPECT_EQ(book.take(kFirst, 0us), 2u);
}

TEST(MissingPacketBook, ARestartForgetsWhatWasBooked) {
  talpa::MissingPacketBook book;
  book.restart(0);
  book.bufferDone(kFirst, 5);
  book.restart(5);
  book.bufferDone(kSecond, 6);
  EXPECT_EQ(book.take(kSecond, 0us), 1u);
  EXPECT_EQ(book.take(kFirst, 1ms), 0u);
}

}  // namespace
