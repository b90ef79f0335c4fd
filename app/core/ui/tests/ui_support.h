// What the tests of the Qt part share: one application object (offscreen) for the process.
#pragma once

class QApplication;

namespace shelltest {

// The process's QApplication, made on first use.
QApplication& qtApp();

}  // namespace shelltest
