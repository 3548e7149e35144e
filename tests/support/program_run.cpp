/*
 * Forks a child with its three standard streams on pipes and serves them all from one poll loop,
 * so that neither side can block the other on a full pipe. The loop also watches the captured
 * output for the text that triggers a signal or a callback, and holds standard input open until
 * then. It ends when both output pipes are closed or the deadline passes; the child is then reaped
 * and its status decoded.
 */
#include "support/program_run.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace {

void pipe_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

ProgramResult program_run(const ProgramRun& run) {
    ProgramResult result;
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0 || pipe(err_pipe) != 0) return result;

    std::vector<std::string> words{run.program};
    words.insert(words.end(), run.args.begin(), run.args.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of words, which must not change from here until execv.
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    const pid_t child = fork();
    if (child == 0) {
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        // The originals must go too: a child still holding the write end of its own input pipe
        // would never see the end of its input.
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
            close(fd);
        if (!run.directory.empty() && chdir(run.directory.c_str()) != 0) _exit(126);
        for (const std::string& setting : run.env) putenv(const_cast<char*>(setting.c_str()));
        if (run.address_space_bytes != 0) {
            const rlimit limit{run.address_space_bytes, run.address_space_bytes};
            if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(125);
        }
        execv(run.program.c_str(), argv.data());
        // Reached when execv fails. The set-up failures have exit codes of their own, 126 for the
        // directory and 125 for the memory limit, which the caller finds in status.
        _exit(127);
    }
    // With the child's ends closed here, a read returns 0 once the child's side has closed its
    // output, and that is what ends the loop.
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (child < 0) {
        close(in_pipe[1]);
        close(out_pipe[0]);
        close(err_pipe[0]);
        return result;
    }
    // A write to a child that has closed its input then fails with EPIPE instead of ending the
    // test process. The setting stays in force after the return.
    signal(SIGPIPE, SIG_IGN);
    pipe_nonblocking(in_pipe[1]);
    pipe_nonblocking(out_pipe[0]);
    pipe_nonblocking(err_pipe[0]);

    std::string input = run.input;
    std::size_t written = 0;
    int in_fd = in_pipe[1];
    const bool watched = run.signal != 0 || run.on_seen != nullptr;
    bool hold_input = watched;   // until the signal has gone
    if (input.empty() && !hold_input) {
        close(in_fd);
        in_fd = -1;
    }
    int out_fd = out_pipe[0];
    int err_fd = err_pipe[0];
    bool signal_sent = !watched;
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(static_cast<long>(run.seconds * 1000));
    while (out_fd >= 0 || err_fd >= 0) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            kill(child, SIGKILL);
            result.timed_out = true;
            break;
        }
        pollfd fds[3];
        int n = 0;
        // The input pipe is polled while bytes are left to write; an idle one that is held open
        // would be ready at once and turn the loop into a busy one.
        if (in_fd >= 0 && written < input.size()) fds[n++] = {in_fd, POLLOUT, 0};
        if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
        if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        if (poll(fds, static_cast<nfds_t>(n), static_cast<int>(std::min<long long>(left, 200))) < 0 &&
            errno != EINTR)
            break;
        for (int i = 0; i < n; ++i) {
            if (fds[i].revents == 0) continue;
            const int fd = fds[i].fd;
            if (fd == in_fd) {
                const ssize_t k = write(fd, input.data() + written, input.size() - written);
                if (k > 0) written += static_cast<std::size_t>(k);
                // When the child no longer reads, the rest counts as written, so that the
                // descriptor is closed by the usual path.
                if (k < 0 && errno != EAGAIN) written = input.size();
                if (written >= input.size() && !hold_input) {
                    close(in_fd);
                    in_fd = -1;
                }
                continue;
            }
            char buffer[65536];
            const ssize_t k = read(fd, buffer, sizeof buffer);
            if (k > 0) {
                (fd == out_fd ? result.out : result.err).append(buffer, static_cast<std::size_t>(k));
            } else if (k == 0 || errno != EAGAIN) {
                close(fd);
                (fd == out_fd ? out_fd : err_fd) = -1;
            }
        }
        // The whole output so far is searched, so a text split between two reads is still found.
        if (!signal_sent && result.out.find(run.signal_when) != std::string::npos) {
            signal_sent = true;
            if (run.signal == 0) {
                run.on_seen();
                // The added bytes are not written here: they make input longer than written, and
                // the next rounds of the loop send them and then close the pipe.
                input += run.input_after_signal;
                hold_input = false;
                continue;
            }
            if (run.input_first) {
                const std::string& more = run.input_after_signal;
                if (in_fd >= 0 && write(in_fd, more.data(), more.size()) < 0) result.err += "[input lost]";
            }
            // The program takes the signal before the keys that follow it,
            // or is busy with the keys that went before it.
            if (!run.input_first) kill(child, run.signal);
            poll(nullptr, 0, run.signal_delay_ms);
            if (run.input_first) kill(child, run.signal);
            else input += run.input_after_signal;
            hold_input = false;
            // With nothing left to write the loop would not poll this descriptor again, so it has
            // to be closed here.
            if (in_fd >= 0 && written >= input.size()) {
                close(in_fd);
                in_fd = -1;
            }
        }
    }
    for (int fd : {in_fd, out_fd, err_fd})
        if (fd >= 0) close(fd);
    int status = 0;
    waitpid(child, &status, 0);
    // A child ended by a signal keeps status at -1 and has its signal number set instead.
    if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

std::string build_program(const char* name) { return std::string(ADDR_BUILD_DIR) + "/" + name; }

bool file_exists(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

std::vector<std::string> dir_list(const std::string& path) {
    std::vector<std::string> names;
    DIR* dir = opendir(path.c_str());
    // A directory that cannot be opened gives the same empty list as an empty one.
    if (dir == nullptr) return names;
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}
