#include "servers/micros/userservices/proto/records.h"

#include <gtest/gtest.h>

#include "base/json_writer.h"

namespace {

// The wire keys and their order are the contract with the user service.
TEST(UserServicesRecords, RequestKeysInWireOrderWithListAbsentByDefault) {
  userservices::proto::Request r;
  r.UserId = 42;
  EXPECT_EQ(rpc::json::writeRecord(r),
            R"({"UserId":42,"Name":"","CountryName":"","Currency":"","Point":0,"Level":0,)"
            R"("GameId":0,"Score":0,"DecorationType":0,"ItemId":0,"TaskID":0,"Status":0,)"
            R"("Charm":0,"Exp":0,"UserIds":null})");
  EXPECT_EQ(base::recordInfo<userservices::proto::Request>().fields[14].kind,
            base::FieldKind::IntList);
}

}  // namespace
