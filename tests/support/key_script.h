// Keys for in-process tests: a script that getkey and keypressed serve from
// in place of the keyboard, put back when the script goes. Past its end the
// script answers Esc, as the program does at the end of its input, and counts
// the extra reads so that a test can tell a screen that asked for more.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

class KeyScript {
public:
    // With polls answered, keypressed reports the script's next key as
    // waiting; quiet, it reports none, so that a run polling for a key to
    // stop on goes by and the keys are left for the screens that read them.
    enum class Polls { answered, quiet };

    explicit KeyScript(std::vector<std::uint8_t> keys, Polls polls = Polls::answered);
    ~KeyScript();
    KeyScript(const KeyScript&) = delete;
    KeyScript& operator=(const KeyScript&) = delete;

    // Runs before each key is handed out, with the number of keys read so far;
    // tests look at the screen there.
    void on_read(std::function<void(int)> hook) { hook_ = std::move(hook); }

    int reads() const { return reads_; }          // keys handed out, extra ones included
    int extra_reads() const { return extra_; }    // reads past the end of the script

private:
    static std::uint8_t serve();
    static bool waiting();

    std::vector<std::uint8_t> keys_;
    Polls polls_;
    std::size_t next_ = 0;
    int reads_ = 0;
    int extra_ = 0;
    std::function<void(int)> hook_;
    bool (*saved_keypressed_)() = nullptr;
    std::uint8_t (*saved_getkey_)() = nullptr;
};
