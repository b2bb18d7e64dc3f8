#pragma once

// A fault of the database for the no-loss tests: a trigger that refuses the first writes that
// move a queued message record off stage 0 (as a lost connection or a lock conflict would make
// them fail) and then lets them through. The count lives outside the refused transaction (a
// Firebird sequence, a MariaDB MyISAM table), so each refusal counts.

#include <functional>
#include <string>

#include "tests/support/test_databases.h"

namespace vxtest {

class RefusedWrites {
 public:
  using TExec = std::function<void(const std::string&)>;

  // Installs the trigger on `table` through `exec` (a statement runner on that database). No
  // write is refused until Refuse.
  RefusedWrites(Engine engine, TExec exec, const std::string& table)
      : engine_(engine), exec_(std::move(exec)) {
    if (engine_ == Engine::Firebird) {
      exec_("CREATE SEQUENCE G_REFUSE");
      exec_("CREATE EXCEPTION E_REFUSED 'record write refused'");
      exec_("CREATE TRIGGER REFUSE_" + table + " FOR " + table +
            " ACTIVE BEFORE UPDATE AS BEGIN IF (NEW.STAGE <> OLD.STAGE AND OLD.STAGE = 0) "
            "THEN IF (GEN_ID(G_REFUSE, 1) <= 0) THEN EXCEPTION E_REFUSED; END");
    } else {
      exec_("CREATE TABLE REFUSE_COUNT (N INT) ENGINE=MyISAM");
      exec_("INSERT INTO REFUSE_COUNT VALUES (0)");
      exec_("CREATE TRIGGER REFUSE_" + table + " BEFORE UPDATE ON " + table +
            " FOR EACH ROW BEGIN IF NEW.STAGE <> OLD.STAGE AND OLD.STAGE = 0 THEN UPDATE "
            "REFUSE_COUNT SET N = N - 1; IF (SELECT N FROM REFUSE_COUNT) >= 0 THEN SIGNAL "
            "SQLSTATE '45000' SET MESSAGE_TEXT = 'record write refused'; END IF; END IF; END");
    }
  }
  // The next `times` such writes fail.
  void Refuse(int times) {
    if (engine_ == Engine::Firebird) {
      exec_("ALTER SEQUENCE G_REFUSE RESTART WITH " + std::to_string(-times));
    } else {
      exec_("UPDATE REFUSE_COUNT SET N = " + std::to_string(times));
    }
  }

 private:
  Engine engine_;
  TExec exec_;
};

}  // namespace vxtest
