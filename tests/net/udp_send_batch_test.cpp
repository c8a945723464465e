// Real sockets on 127.0.0.1: the batch sends through an actual UDP socket to
// receivers bound on the loopback interface.
#include "net/udp_send_batch.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "net/udp_socket.h"
#include "tests/support/loopback_udp.h"

namespace qz::net {
namespace {

using test::loopback_at;
using test::loopback_socket;
using test::numbered_datagram;
const std::uint32_t kLoopback = test::kLoopbackAddress;

// Every datagram waiting on the socket, polling briefly for late ones.
std::vector<std::vector<std::uint8_t>> receive_all(UdpSocket& socket, std::size_t expected) {
    std::vector<std::vector<std::uint8_t>> got;
    // One byte more than the largest payload, so no datagram can count as oversize and come back
    // without its data.
    std::vector<std::uint8_t> buffer(kMaxUdpPayload + 1);
    // Two things end the loop: the expected count, or 40 empty reads in total. With the 5 ms pause
    // after each empty read, a missing datagram costs about 200 ms. The idle count is not reset by
    // a successful read, and datagrams beyond the expected count stay unread.
    for (int idle = 0; idle < 40 && got.size() < expected;) {
        UdpEndpoint sender;
        const UdpReceived received = socket.receive(buffer, sender);
        if (!received.received) {
            ++idle;
            ::poll(nullptr, 0, 5);
            continue;
        }
        // A dropped datagram comes back as received but with null data. It is skipped without
        // counting as idle, while an empty datagram has non-null data and is kept as an empty
        // vector.
        if (received.data != nullptr) got.emplace_back(received.data, received.data + received.length);
    }
    return got;
}

TEST(UdpSendBatch, MoreThanOneBatchLeavesInQueueOrder) {
    UdpSocket sender = loopback_socket();
    UdpSocket receiver = loopback_socket();
    UdpSendBatch batch(sender);
    // Derived from the slot count, so the remainder stays 7 whatever the batch size is.
    const std::uint32_t count = 2 * UdpSendBatch::kSlots + 7;
    for (std::uint32_t i = 0; i < count; ++i) {
        // Lengths cycle from 4 to 40 bytes: datagram 36 has 40, datagram 37 has 4 again.
        // Neighbours differ in length as well as content, so a mixed-up offset or length in the
        // batch shows in the comparison below.
        ASSERT_TRUE(batch.queue(loopback_at(receiver), numbered_datagram(i, 4 + i % 37)));
    }
    // Two full batches went out while queuing; the rest waits for the flush.
    EXPECT_EQ(batch.queued(), 7u);
    // The return value counts only what this flush sent, not the two batches that left earlier.
    EXPECT_EQ(batch.flush(), 7u);
    EXPECT_EQ(batch.queued(), 0u);

    const auto got = receive_all(receiver, count);
    ASSERT_EQ(got.size(), count);
    // Comparing by position checks order as well as content across the batch boundaries.
    for (std::uint32_t i = 0; i < count; ++i) EXPECT_EQ(got[i], numbered_datagram(i, 4 + i % 37)) << "datagram " << i;
}

TEST(UdpSendBatch, LargeDatagramsThatFillTheStorageStillLeaveInOrder) {
    UdpSocket sender = loopback_socket();
    UdpSocket receiver = loopback_socket();
    UdpSendBatch batch(sender);
    // Two fit in the storage; the third sends them first.
    const std::size_t size = 60'000;
    // Two datagrams take 120,000 bytes and a third would need 180,000. The storage runs out long
    // before the slots do, so queue has to send the first two before it copies the third.
    for (std::uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(batch.queue(loopback_at(receiver), numbered_datagram(i, size)));
    // Only the third is left: the early send emptied the queue and the new datagram was then added
    // to it.
    EXPECT_EQ(batch.queued(), 1u);
    EXPECT_EQ(batch.flush(), 1u);

    const auto got = receive_all(receiver, 3);
    ASSERT_EQ(got.size(), 3u);
    for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(got[i], numbered_datagram(i, size)) << "datagram " << i;
}

TEST(UdpSendBatch, LargestPayloadIsQueuedAndOneMoreByteIsRefusedLeavingTheQueueAlone) {
    UdpSocket sender = loopback_socket();
    UdpSocket receiver = loopback_socket();
    UdpSendBatch batch(sender);
    ASSERT_TRUE(batch.queue(loopback_at(receiver), numbered_datagram(1, 5)));
    // A payload over the limit is refused by queue itself. The count below stays at 1, so the
    // refusal neither sends nor discards the datagram queued before it.
    EXPECT_FALSE(batch.queue(loopback_at(receiver), numbered_datagram(2, kMaxUdpPayload + 1)));
    EXPECT_EQ(batch.queued(), 1u);
    ASSERT_TRUE(batch.queue(loopback_at(receiver), numbered_datagram(3, kMaxUdpPayload)));
    EXPECT_EQ(batch.flush(), 2u);

    const auto got = receive_all(receiver, 2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], numbered_datagram(1, 5));
    EXPECT_EQ(got[1], numbered_datagram(3, kMaxUdpPayload));
}

TEST(UdpSendBatch, FlushWithNothingQueuedSendsNothing) {
    UdpSocket sender = loopback_socket();
    UdpSocket receiver = loopback_socket();
    UdpSendBatch batch(sender);
    EXPECT_EQ(batch.flush(), 0u);
    // The second call shows that an empty flush leaves the batch in a state where flushing again
    // is still harmless.
    EXPECT_EQ(batch.flush(), 0u);
    // Asking for one datagram makes the helper wait out its whole idle limit, so a late arrival
    // would be seen too.
    EXPECT_TRUE(receive_all(receiver, 1).empty());
}

TEST(UdpSendBatch, EmptyDatagramIsSentAsOne) {
    UdpSocket sender = loopback_socket();
    UdpSocket receiver = loopback_socket();
    UdpSendBatch batch(sender);
    // A zero-length payload still takes a slot of its own, which is why the flush reports 2 and
    // not 1.
    ASSERT_TRUE(batch.queue(loopback_at(receiver), {}));
    ASSERT_TRUE(batch.queue(loopback_at(receiver), numbered_datagram(7, 9)));
    EXPECT_EQ(batch.flush(), 2u);
    const auto got = receive_all(receiver, 2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(got[0].empty());
    EXPECT_EQ(got[1], numbered_datagram(7, 9));
}

TEST(UdpSendBatch, RefusedDatagramIsDroppedAndTheOnesAroundItStillGo) {
    UdpSocket sender = loopback_socket();
    UdpSocket receiver = loopback_socket();
    UdpSendBatch batch(sender);
    // The kernel refuses a destination port of zero outright.
    ASSERT_TRUE(batch.queue(loopback_at(receiver), numbered_datagram(1, 8)));
    // queue accepts this endpoint, so the refusal appears only when the batch is sent. It sits
    // between two good datagrams to show that sending resumes after the failed one.
    ASSERT_TRUE(batch.queue(UdpEndpoint{kLoopback, 0}, numbered_datagram(2, 8)));
    ASSERT_TRUE(batch.queue(loopback_at(receiver), numbered_datagram(3, 8)));
    // Three were queued and two are counted: the refused one is left out of the result, and the
    // empty queue below shows it is not kept for another try.
    EXPECT_EQ(batch.flush(), 2u);
    EXPECT_EQ(batch.queued(), 0u);

    const auto got = receive_all(receiver, 2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], numbered_datagram(1, 8));
    EXPECT_EQ(got[1], numbered_datagram(3, 8));
    // No error is left behind for the sending socket's next receive.
    std::vector<std::uint8_t> buffer(64);
    UdpEndpoint from;
    EXPECT_FALSE(sender.receive(buffer, from).received);
}

TEST(UdpSendBatch, ClosedDestinationNeitherStallsNorBreaksTheSocket) {
    UdpSocket sender = loopback_socket();
    UdpSocket receiver = loopback_socket();
    std::uint16_t closed_port = 0;
    {
        // Binding a socket and letting it go out of scope yields a port number that was valid a
        // moment ago and now has no listener.
        UdpSocket gone = loopback_socket();
        closed_port = gone.local_port();
    }
    UdpSendBatch batch(sender);
    // Ten more than a full batch, so one send happens while queuing and another in the flush, both
    // towards the closed port.
    const std::uint32_t count = UdpSendBatch::kSlots + 10;
    for (std::uint32_t i = 0; i < count; ++i) {
        ASSERT_TRUE(batch.queue(UdpEndpoint{kLoopback, closed_port}, numbered_datagram(i, 16)));
    }
    // The number sent is not checked here, only that nothing stays queued.
    batch.flush();
    EXPECT_EQ(batch.queued(), 0u);

    // The port-unreachable answers must not surface as a broken socket, and
    // the next datagrams reach a live receiver.
    std::vector<std::uint8_t> buffer(64);
    UdpEndpoint from;
    // Whether anything is received does not matter; the call just must not throw because of
    // earlier sends.
    EXPECT_NO_THROW(sender.receive(buffer, from));
    ASSERT_TRUE(batch.queue(UdpEndpoint{kLoopback, closed_port}, numbered_datagram(100, 16)));
    ASSERT_TRUE(batch.queue(loopback_at(receiver), numbered_datagram(101, 16)));
    // At least the datagram for the live receiver must be counted. The one for the closed port may
    // or may not be, so the exact number is left open.
    EXPECT_GE(batch.flush(), 1u);
    const auto got = receive_all(receiver, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], numbered_datagram(101, 16));
}

TEST(UdpSendBatch, DestructionSendsWhatIsStillQueued) {
    UdpSocket sender = loopback_socket();
    UdpSocket receiver = loopback_socket();
    {
        // The inner scope ends the batch while both sockets are still open. The destructor sends
        // through the sender, so that socket has to outlive the batch.
        UdpSendBatch batch(sender);
        ASSERT_TRUE(batch.queue(loopback_at(receiver), numbered_datagram(5, 20)));
    }
    const auto got = receive_all(receiver, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], numbered_datagram(5, 20));
}

}  // namespace
}  // namespace qz::net
