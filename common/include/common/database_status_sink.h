// The receiver of the catalogue database's progress reports (the content manager implements it
// and passes the reports on to its clients as crawl status).
#pragma once

#include <string_view>

#include "win/base.h"

class PCDatabaseStatusSink {
  public:
    // phase: 3 for the bulk adds; text: the path being stored; percent: 0 to 100.
    virtual void onDatabaseStatus(LONG phase, std::u16string_view text, LONG percent) = 0;

  protected:
    ~PCDatabaseStatusSink() = default;
};
