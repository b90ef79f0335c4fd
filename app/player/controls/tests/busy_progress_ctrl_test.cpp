// The busy control's animation steps, its lit blocks in both modes (by state and by pixels) and
// its one stepper.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>

#include "busy_progress_ctrl.h"

namespace {

// QApplication keeps referring to argc and argv, so they are static. The object is never deleted
// and serves all tests of the run.
QApplication& app() {
    static int argc = 1;
    static char name[] = "busy_progress_ctrl_tests";
    static char* argv[] = {name, nullptr};
    static QApplication* a = new QApplication(argc, argv);
    return *a;
}

constexpr UINT kUser = 0x0400;

// Sends the step message count times and notes the position after each, so the starting position
// is not in the result.
std::vector<int> steps(CBusyProgressCtrl& c, int count) {
    std::vector<int> out;
    for (int i = 0; i < count; ++i) {
        c.Message(kUser + 9, 0, 0);
        out.push_back(c.Position());
    }
    return out;
}

class Busy : public ::testing::Test {
  protected:
    // Members are built in this order: the application must exist before the control, which is a
    // widget.
    QApplication& application = app();
    CBusyProgressCtrl ctrl{10, 0};
    void SetUp() override {
        ctrl.resize(111, 10);  // blocks of 10 pixels and gaps of 1
        ctrl.RecalcBlockSize();
    }
};

// Motion 1 turns back at either end, 2 wraps from block 9 to 0, and 4 runs downwards, wrapping
// from 0 to 9.
TEST_F(Busy, StyleOneMotions) {
    const struct {
        int motion;
        std::vector<int> positions;
    } cases[] = {
        {1, {1, 2, 3, 4, 5, 6, 7, 8, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2}},
        {2, {1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 1, 2}},
        {4, {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 9, 8}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.motion);
        ctrl.Message(kUser + 10, c.motion, 0);
        // Each list counts from position 0, while the motion 1 case ends at 2, so the position has
        // to go back to 0 between cases.
        ctrl.Message(kUser + 19, 0, 0);
        EXPECT_EQ(steps(ctrl, static_cast<int>(c.positions.size())), c.positions);
        // Exactly one block is lit: the position's.
        std::vector<int> lit(10, 0);
        lit[static_cast<std::size_t>(c.positions.back())] = 1;
        EXPECT_EQ(ctrl.BlockStates(), lit);
    }
}

// Ten blocks of five steps make 50. After 8 steps one block is full (state 1) and the next is
// partly lit (state 2) with 3/5 of 10 pixels, which is 6.
TEST_F(Busy, StyleTwoGrowsByAFifthOfABlockPerStep) {
    ctrl.Message(kUser + 11, 2, 0);
    EXPECT_EQ(ctrl.m_nTotalSubSteps, 50);
    const struct {
        int steps;
        std::vector<int> states;
        int part;
    } cases[] = {
        {1, {2, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 2},  {2, {2, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 4},
        {5, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0},  {8, {1, 2, 0, 0, 0, 0, 0, 0, 0, 0}, 6},
        {25, {1, 1, 1, 1, 1, 0, 0, 0, 0, 0}, 0},
    };
    int done = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.steps);
        // The table holds running totals, so going from 5 to 8 sends only 3 more steps.
        steps(ctrl, c.steps - done);
        done = c.steps;
        EXPECT_EQ(ctrl.BlockStates(), c.states);
        EXPECT_EQ(ctrl.PartWidth(), c.part);
    }
}

TEST_F(Busy, ProgressModeLightsThePartOfTheRange) {
    ctrl.Message(kUser + 6, 2, 0);
    const struct {
        int lower, upper, position;
        int lit;
    } cases[] = {{0, 100, 50, 5}, {-100, 100, 0, 5}, {-100, 100, 100, 10}, {0, 100, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.position);
        // A negative lower bound travels as an unsigned WPARAM and must come back signed: 0 in
        // -100..100 is 100/200 of ten blocks, so 5 are lit.
        ctrl.Message(kUser + 5, static_cast<WPARAM>(c.lower), c.upper);
        ctrl.Message(kUser + 2, static_cast<WPARAM>(c.position), 0);
        const std::vector<int> states = ctrl.BlockStates();
        EXPECT_EQ(std::count(states.begin(), states.end(), 1), c.lit);
    }
    // By pixels: at 50 of 0..100 the third block has the lit fill, the eighth the normal one.
    ctrl.Message(kUser + 5, 0, 100);
    ctrl.Message(kUser + 2, 50, 0);
    const QImage image = ctrl.grab().toImage();
    // Blocks repeat every 11 pixels, so 27 = 2 * 11 + 5 and 82 = 7 * 11 + 5 both fall well inside
    // a block, away from the gaps.
    EXPECT_EQ(image.pixelColor(27, 5), QColor(190, 220, 255));
    EXPECT_EQ(image.pixelColor(82, 5), QColor(160, 190, 220));
    // Start does nothing in progress mode.
    ctrl.Start();
    EXPECT_FALSE(ctrl.IsRunning());
}

// With no blocks there is no count to divide by; the control must still take the messages and show
// plain background.
TEST_F(Busy, NoBlocksDrawNothingAndDivideByNothing) {
    CBusyProgressCtrl none(0, 0);
    none.resize(50, 10);
    none.Message(kUser + 11, 2, 0);
    none.Message(kUser + 6, 2, 0);
    none.Message(kUser + 2, 50, 0);
    EXPECT_TRUE(none.BlockStates().empty());
    EXPECT_EQ(none.PartWidth(), 0);
    const QImage image = none.grab().toImage();
    EXPECT_EQ(image.pixelColor(25, 5), none.palette().color(QPalette::Button));
}

TEST_F(Busy, AStopAndAnImmediateStartLeaveOneStepper) {
    ctrl.Message(kUser + 4, 100, 0);
    ctrl.Start();
    ctrl.Stop();
    ctrl.Start();
    ctrl.Start();
    const int before = ctrl.Steps();
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 2000)
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    const int made = ctrl.Steps() - before;
    // One stepper at 100 ms makes about 20 steps in 2 seconds, while two would make about 40. The
    // lower limit leaves room for a slow machine.
    EXPECT_LE(made, 21);
    EXPECT_GE(made, 15);
    ctrl.Stop();
    EXPECT_FALSE(ctrl.IsRunning());
}

}  // namespace
