/*
 * Swaps the keyboard's two entry pointers for static functions, which find their script through
 * one shared pointer, so a single script may live at a time.
 */
#include "support/key_script.h"

#include "input/keyboard.h"

namespace {
KeyScript* current = nullptr;
}

KeyScript::KeyScript(std::vector<std::uint8_t> keys, Polls polls) : keys_(std::move(keys)), polls_(polls) {
    kbd_init();
    saved_keypressed_ = kbd.keypressed_entry;
    saved_getkey_ = kbd.getkey_entry;
    kbd.keypressed_entry = &KeyScript::waiting;
    kbd.getkey_entry = &KeyScript::serve;
    current = this;
}

KeyScript::~KeyScript() {
    kbd.keypressed_entry = saved_keypressed_;
    kbd.getkey_entry = saved_getkey_;
    current = nullptr;
}

std::uint8_t KeyScript::serve() {
    KeyScript& s = *current;
    // The hook sees the count before this key is added: 0 ahead of the first one.
    if (s.hook_) s.hook_(s.reads_);
    ++s.reads_;
    std::uint8_t key = key_esc;
    if (s.next_ < s.keys_.size()) key = s.keys_[s.next_++];
    else ++s.extra_;
    kbd.last_key_extended = key >= 0x80 ? 1 : 0;
    return key;
}

bool KeyScript::waiting() { return current->polls_ == Polls::answered && current->next_ < current->keys_.size(); }
