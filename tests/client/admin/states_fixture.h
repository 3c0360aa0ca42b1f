// Direct connections of the administrator and of two plain users to a new instance, for the
// tests of states, versions, locks and log files; and the allocation seam of their lists.
#ifndef GVB_TEST_STATES_FIXTURE_H
#define GVB_TEST_STATES_FIXTURE_H

#include <gtest/gtest.h>

#include <string>

#include "client/core/direct_fixture.h"
#include <gvb81.h>

extern "C" void GVS_admin_fail_allocations_after(int successes);

namespace states_test {

// The next `successes` list allocations succeed, later ones fail, until the guard goes.
struct FailingAllocations {
  explicit FailingAllocations(int successes) { GVS_admin_fail_allocations_after(successes); }
  ~FailingAllocations() { GVS_admin_fail_allocations_after(-1); }
};

class AdminConnections : public client_test::DirectInstance {
 protected:
  static std::string other_role() { return "procs_o_" + std::to_string(getpid()); }
  static std::string other_password() { return "pw-" + other_role(); }

  void SetUp() override {
    DirectInstance::SetUp();
    if (HasFatalFailure()) return;
    if (sql("SELECT count(*) FROM pg_roles WHERE rolname = '" + other_role() + "'") == "0")
      sql("CALL gvbcli.create_login_role('" + other_role() + "', '" + other_password() + "', false)");
    user_schema_anew(other_role());
  }
  void TearDown() override {
    for (GV_CONNECTION* c : connections) GV_connection_free(c);
    connections.clear();
    super_sql("DROP SCHEMA IF EXISTS " + other_role() + " CASCADE");
    DirectInstance::TearDown();
  }
  static void TearDownTestSuite() {
    svrsys_test::drop_login(svrsys_test::TestDatabase::name(), other_role());
    DirectInstance::TearDownTestSuite();
  }

  GV_CONNECTION* connect(const std::string& user, const std::string& password) {
    GV_ERROR error{};
    GV_CONNECTION* c = nullptr;
    const int rc =
        GV_connection_create(nullptr, direct().c_str(), nullptr, user.c_str(), password.c_str(), &error, &c);
    EXPECT_EQ(rc, 0) << error.error_text << " " << error.dbms_text;
    if (c != nullptr) connections.push_back(c);
    return c;
  }
  GV_CONNECTION* connect_admin() { return connect(admin_user(), password()); }
  GV_CONNECTION* connect_user() { return connect(user_role(), user_password()); }
  GV_CONNECTION* connect_other() { return connect(other_role(), other_password()); }

  // The code the connection's error record holds.
  static int recorded(GV_CONNECTION* c) {
    GV_ERROR error{};
    EXPECT_EQ(GV_connection_get_ext_error(c, &error), 0);
    return error.error_code;
  }

  std::vector<GV_CONNECTION*> connections;
};

}  // namespace states_test

#endif
