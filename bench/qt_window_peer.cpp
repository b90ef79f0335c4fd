// The reference of tHub's start-up benchmark: a bare Qt program that shows one window and ends
// after its first paint, writing "<ms> exposed" to the file TALMO_TRACE names.
#include <QApplication>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {

class Window : public QWidget {
  protected:
    void paintEvent(QPaintEvent* e) override {
        QWidget::paintEvent(e);
        if (done_) return;
        done_ = true;
        if (const char* file = std::getenv("TALMO_TRACE"))
            if (FILE* f = std::fopen(file, "a")) {
                std::fprintf(
                    f, "%lld exposed\n",
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count()));
                std::fclose(f);
            }
        QTimer::singleShot(0, qApp, &QApplication::quit);
    }

  private:
    bool done_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    Window w;
    w.resize(400, 300);
    w.show();
    return app.exec();
}
