/*
 * Moves record texts from the pushing thread into hourly files on a writer thread. push stamps and
 * queues a text under the mutex, then wakes write_loop, which takes out one entry at a time and
 * does the file work with the mutex released. Losses on either side are counted in atomics, and
 * the writer alone reports them. The destructor asks for a stop and joins, which ends once the
 * queue is empty.
 */
#include "server/movement_log.h"

#include <system_error>
#include <utility>

#include "server/hex_id.h"
#include "server/record_file.h"

namespace qz::server {

std::string movement_log_line(std::uint64_t seconds, std::string_view record) {
    std::string line = "{\"time\":";
    line += std::to_string(seconds);
    line += ',';
    // Skips the record's opening brace, since the line already has one. An empty record starts at
    // 0 because substr throws when the position is past the end.
    line.append(record.substr(record.empty() ? 0 : 1));
    line += '\n';
    return line;
}

std::string movement_log_file_name(std::uint64_t seconds) {
    // Integer division names the hour: 7199 gives movement-1.jsonl and 7200 gives
    // movement-2.jsonl.
    return "movement-" + std::to_string(seconds / 3600) + ".jsonl";
}

MovementLog::MovementLog() : MovementLog(Options{}) {}

MovementLog::MovementLog(Options options) : options_(std::move(options)) {
    if (!options_.clock) {
        options_.clock = [] {
            const std::int64_t now = unix_seconds();
            // A negative time would wrap to a huge unsigned value, so it becomes 0.
            return static_cast<std::uint64_t>(now < 0 ? 0 : now);
        };
    }
    if (options_.errors == nullptr) {
        options_.errors = &std::cerr;
    }
    // Started only after the defaults are filled in, because write_loop dereferences the error
    // stream at once.
    writer_ = std::jthread([this](std::stop_token stop) { write_loop(stop); });
}

MovementLog::~MovementLog() {
    // The stop also wakes a writer waiting on an empty queue, because that wait takes the stop
    // token.
    writer_.request_stop();
    if (writer_.joinable()) {
        writer_.join();
    }
}

bool MovementLog::push(std::string text) {
    const std::uint64_t seconds = options_.clock();
    {
        std::lock_guard lock(mutex_);
        if (queue_.size() >= kQueueLimit) {
            dropped_.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        queue_.push_back(Entry{seconds, std::move(text)});
    }
    // Notifies after the lock is released, so the woken writer does not block on it straight away.
    wake_.notify_one();
    return true;
}

std::size_t MovementLog::queued() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

void MovementLog::write_loop(std::stop_token stop) {
    std::ostream& errors = *options_.errors;
    RecordFile file;
    std::uint64_t file_hour = 0;
    bool file_failed = false;  // the open file's last open or write failed
    bool last_failed = false;  // the previous entry was lost

    for (;;) {
        Entry entry;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, stop, [this] { return !queue_.empty(); });
            // Empty only when a stop was requested and every entry is written:
            // a stop never discards queued entries.
            if (queue_.empty()) {
                break;
            }
            entry = std::move(queue_.front());
            queue_.pop_front();
        }

        const std::uint64_t hour = entry.seconds / 3600;
        // The hour follows the entry's own stamp, so a backlog written after
        // an hour change still lands in the right files.
        if (!file.is_open() || hour != file_hour || file_failed) {
            std::error_code ignored;
            std::filesystem::create_directories(options_.folder, ignored);
            file_hour = hour;
            RecordFile next;
            // When the open fails, the move below still closes the previous hour's file, and the
            // entry is counted as failed without an append.
            file_failed = !next.open(options_.folder / movement_log_file_name(entry.seconds));
            file = std::move(next);
        }
        if (!file_failed) {
            file_failed = !file.append(movement_log_line(entry.seconds, entry.text));
        }

        if (file_failed) {
            failed_entries_.fetch_add(1, std::memory_order_relaxed);
            // Entries that fail, fail, succeed and fail print the message twice.
            if (!last_failed) {
                errors << "Cannot write movement logs\n" << std::flush;
            }
        }
        last_failed = file_failed;

        // Reads and clears the count in one step, so a drop that push counts meanwhile is kept for
        // the next report.
        const std::int32_t dropped = dropped_.exchange(0, std::memory_order_relaxed);
        if (dropped != 0) {
            errors << "Dropped " << dropped << " movement log entries\n" << std::flush;
        }
    }
    file.close();
}

}  // namespace qz::server
