#pragma once
// MovementLog: the bounded queue and writer thread behind the connection
// diagnostics. The tick thread pushes JSON record texts; one writer thread
// (the only thread the server starts itself) appends them to hourly JSON
// Lines files, so the tick thread never waits for a disk.
//
// Files: "<folder>/movement-<hour>.jsonl", hour = the entry's Unix seconds /
// 3600, the folder being "movement-logs" below the working folder unless the
// options say otherwise. Each line is the record with "time" (the Unix seconds
// at the push) put in as its first key, and ends with LF:
//   record {"event":"connected"} pushed at 100 s -> {"time":100,"event":"connected"}
//
// Failures are never fatal. A record pushed while 1,024 entries wait is
// dropped and counted; the count is reported after the next written entry as
// "Dropped N movement log entries". A folder or file that cannot be created,
// opened or written costs the entry (counted) and prints "Cannot write
// movement logs" once per run of failed entries; every later entry retries the
// open. A line is written whole or not at all.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <iostream>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace qz::server {

class MovementLog {
public:
    // Most entries that wait for the writer; a push beyond it is dropped.
    static constexpr std::size_t kQueueLimit = 1024;

    struct Options {
        std::filesystem::path folder = "movement-logs";
        // The entries' time stamps; whole Unix seconds by default. Called on
        // the pushing thread.
        std::function<std::uint64_t()> clock;
        // Where the writer reports; standard error by default. Written only by
        // the writer thread while it runs.
        std::ostream* errors = nullptr;
    };

    // Starts the writer thread. A thread that cannot be started raises
    // std::system_error, which ends start-up.
    MovementLog();
    explicit MovementLog(Options options);

    // Stops the writer after it has written every queued entry, then joins it.
    // Nothing may push any more by then (the server destroys the room
    // registry first).
    ~MovementLog();

    MovementLog(const MovementLog&) = delete;
    MovementLog& operator=(const MovementLog&) = delete;

    // Queues one record text, taken over, stamped with the clock now. The text
    // must be a JSON object with at least one key. Costs one lock, one queue
    // insertion and one wake-up; never touches a file. False when the queue was
    // full and the record was dropped.
    bool push(std::string text);

    // Entries waiting for the writer (the one being written not included).
    std::size_t queued() const;
    // Entries the writer could not write, over the whole run.
    std::uint64_t failed_entries() const { return failed_entries_.load(std::memory_order_relaxed); }

private:
    struct Entry {
        std::uint64_t seconds = 0;
        std::string text;
    };

    void write_loop(std::stop_token stop);

    Options options_;
    mutable std::mutex mutex_;
    std::condition_variable_any wake_;
    std::deque<Entry> queue_;
    // Incremented under the mutex by push, exchanged without it by the writer.
    std::atomic<std::int32_t> dropped_{0};
    std::atomic<std::uint64_t> failed_entries_{0};
    std::jthread writer_;  // last member: starts after, and stops before, everything it uses
};

// The line written for one entry: {"time":<seconds>, the record after its
// opening brace, and LF.
std::string movement_log_line(std::uint64_t seconds, std::string_view record);

// "movement-<seconds / 3600>.jsonl"
std::string movement_log_file_name(std::uint64_t seconds);

}  // namespace qz::server
