/*
 * Pins the exact JSON text that writeRecord gives for the notification and subscribe-client
 * records. Whole strings are compared, so a renamed key, a changed order or a different escape
 * fails a test.
 */
#include "servers/micros/notification/proto/records.h"

#include <gtest/gtest.h>

#include "base/json_writer.h"
#include "servers/micros/notification/subscribe/client/records.h"

namespace {

using rpc::json::writeRecord;

// The wire keys and their order are the contract with callers.
TEST(NotificationRecords, KeysInWireOrder) {
  namespace p = notification::proto;
  EXPECT_EQ(writeRecord(p::Request{"gate", 7}), R"({"Name":"gate","UserId":7})");
  EXPECT_EQ(writeRecord(p::Request_AddNotification{1, 2, "d"}),
            R"({"UserId":1,"NotificationId":2,"Data":"d"})");
  EXPECT_EQ(writeRecord(p::Response{"x", 1}), R"({"Data":"x","RetCode":1})");
  EXPECT_EQ(writeRecord(subscribe_client::Request{5, "t"}), R"({"UserId":5,"Data":"t"})");
  EXPECT_EQ(writeRecord(subscribe_client::Reply{"ok", 0}), R"({"Data":"ok","RetCode":0})");
}

TEST(NotificationRecords, NotificationJsonText) {
  struct Case {
    int64_t id;
    std::string data, want;
  } cases[] = {
      {1, "hello", R"({"Id":1,"Data":"hello"})"},
      {-5, "", R"({"Id":-5,"Data":""})"},
      {3, "<a>&\"q\"\\", R"({"Id":3,"Data":"\u003ca\u003e\u0026\"q\"\\"})"},
      {0, "\xe2\x80\xa8|\xe2\x80\xa9", R"({"Id":0,"Data":"\u2028|\u2029"})"},
      {2, "ok\xff\xc3", R"({"Id":2,"Data":"ok\ufffd\ufffd"})"},
      {9, "\xc3\xa9\n", R"({"Id":9,"Data":"é\n"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(writeRecord(notification::proto::Notification{c.id, c.data}), c.want) << c.data;
  }
}

}  // namespace
