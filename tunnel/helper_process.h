#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/unique_fd.h"
#include "tunnel/packet_batch.h"

namespace brindle {

// A helper program joined to this process by a message socket: the one
// place the engine starts another program. Every message is whole (one per
// send, one per receive) and may carry one descriptor. The helper finds its
// end of the socket as descriptor kHelperControlFd and nothing else is
// inherited.
class HelperProcess {
public:
    static constexpr int kHelperControlFd = 3;
    // Messages longer than this are refused as broken.
    static constexpr size_t kMaxMessage = 512;

    // Starts program with these arguments; null with the reason in failure.
    // The program is opened first and run from that descriptor, and only
    // when the opened file is fit to run (see checkRunnable): the file
    // cannot be swapped between the check and the start.
    static std::unique_ptr<HelperProcess> start(const std::string &program,
                                                const std::vector<std::string> &arguments,
                                                std::string &failure);
    // Closes the socket, which tells the helper to leave, and reaps it;
    // one still there after exitWait is killed.
    ~HelperProcess();
    HelperProcess(const HelperProcess &) = delete;
    HelperProcess &operator=(const HelperProcess &) = delete;

    // False when the helper is gone (or was let go).
    [[nodiscard]] bool send(const std::string &message);
    // Waits up to limit for one message; its descriptor, if any, goes to
    // *fd (or is closed when fd is null). False on time-out, end of file, a
    // broken message or an error.
    [[nodiscard]] bool receive(std::chrono::milliseconds limit, std::string &message, int *fd);
    // Stops talking to the helper: it sees end of file and leaves.
    void disconnect();
    bool connected() const { return control_.isValid(); }

    // The helper's process id.
    int pid() const { return pid_; }

private:
    HelperProcess(int pid, UniqueFd control) : pid_(pid), control_(std::move(control)) {}

    int pid_;
    UniqueFd control_;
};

// A reader socket the helper handed over carries one frame per message.
enum class ReaderReceive { Frame, Nothing, Gone };
// Never waits. Frame with the frame's whole length in *length (larger than
// capacity when the frame did not fit: nothing past capacity is written);
// Nothing when no frame is pending; Gone once the helper has closed it.
ReaderReceive receiveFromReader(int reader, uint8_t *buffer, size_t capacity, size_t *length);
// Never waits. Up to max frames (at most PacketBatch::kSlots) in one system
// call, with batch.count set to how many came; fewer than max means none was
// left. A frame larger than a slot is marked truncated, with its whole
// length. Gone once the helper has closed the reader (frames before the end
// are kept in batch); Nothing when no frame came.
ReaderReceive receiveFramesFromReader(int reader, PacketBatch &batch, int max);
// Never waits. Hands count frames to the helper in one system call; gives
// how many it took (a full queue takes fewer), -1 when none.
int sendFramesToReader(int reader, const uint8_t *const *frames, const size_t *lengths, int count);
// Never waits; false when the frame could not be handed on.
bool sendToReader(int reader, const uint8_t *frame, size_t length);

// The directory of the running executable, empty when it cannot be told.
std::string ownProgramDirectory();
// A regular file this process may execute.
bool isExecutableFile(const std::string &path);
// Whether the open file may be run by this process: a regular executable
// file owned by root or by the real user, and writable by nobody else. Empty
// when it may, else the reason.
std::string checkRunnable(int fd);

}  // namespace brindle
