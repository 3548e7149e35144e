// The one-line message box: a red framed box over the caller's screen, shown
// for a number of seconds or until a key, then removed. Every refusal and
// error of the fix run is reported with it.
#pragma once

// title may be empty (an untitled frame). seconds above 0.01 end the box at
// the first key, which is consumed; otherwise the box waits for a key and
// leaves it for the caller. Without a window, the message goes to the
// console on row 25 and the box does not wait.
void message_box(const char* title, const char* message, double seconds);
// The box without a time limit, closed by a key that it reads itself (Esc
// once the input has ended), so the key reaches nothing after it.
void message_box_key(const char* title, const char* message);
