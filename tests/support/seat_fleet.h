#pragma once
// SeatFleet: many UdpSeats played at once from one process, as a load of
// real clients on a real server. The seats are split into groups; each group
// has a thread of its own that keeps a 128 Hz clock on absolute deadlines
// (start + n x 7,812,500 ns) and, at each deadline, takes the datagrams
// that arrived (each timed by the kernel's arrival stamp) and lets every
// seat of the group act. The
// seats start 32 a tick, so that their handshakes do not all land at once.
//
// A fleet that cannot keep its own schedule would make the server look
// late: each group counts the local ticks whose work ran past the next
// deadline, and the longest such pass, so that a report can tell the two
// apart.
//
// Seats are added before start; everything else about a seat is read
// through with_seat / for_each, which hold the seat's group between ticks.
// Free of GoogleTest.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/udp_seat.h"

namespace qz::test {

struct FleetTiming {
    std::uint64_t ticks = 0;        // local ticks run, summed over the groups
    std::uint64_t late_ticks = 0;   // of them, ended after the next deadline
    std::int64_t max_pass_ns = 0;   // the longest act pass of one group
};

class SeatFleet {
public:
    explicit SeatFleet(CollisionLookup collision, std::size_t seats_per_group = 128);
    ~SeatFleet();
    SeatFleet(const SeatFleet&) = delete;
    SeatFleet& operator=(const SeatFleet&) = delete;

    // Before start only. Returns the seat's index.
    std::size_t add(std::unique_ptr<UdpSeat> seat);
    std::size_t size() const { return seats_.size(); }

    // Starts one thread per group; stop (also the destructor) ends and joins
    // them. A stopped fleet keeps its seats for reading.
    void start();
    void stop();
    bool running() const { return !groups_.empty() && groups_.front()->thread.joinable(); }

    // Runs `read` on the seat while its group is between ticks.
    void with_seat(std::size_t index, const std::function<void(UdpSeat&)>& read);
    void for_each(const std::function<void(std::size_t, UdpSeat&)>& read);

    FleetTiming timing() const;

private:
    struct Group {
        std::vector<UdpSeat*> seats;
        std::size_t first = 0;  // index of seats[0] in the fleet
        mutable std::mutex mutex;
        std::jthread thread;
        FleetTiming timing;
    };

    void run_group(Group& group, std::stop_token stop) const;

    CollisionLookup collision_;
    std::size_t seats_per_group_;
    std::vector<std::unique_ptr<UdpSeat>> seats_;
    std::vector<std::unique_ptr<Group>> groups_;
};

}  // namespace qz::test
