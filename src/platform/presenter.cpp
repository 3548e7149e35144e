#include "platform/presenter.h"

#include "platform/terminal.h"

namespace {
PresenterKind kind = PresenterKind::none;
}

void presenter_start() {}
void presenter_start_headless(std::FILE*) { kind = PresenterKind::headless; }
void presenter_stop() { kind = PresenterKind::none; }
PresenterKind presenter_kind() { return kind; }

void terminal_present(PresentWhen) {}
void terminal_signals_install() {}
void terminal_signal_claim(bool) {}
bool terminal_signal_pending() { return false; }
