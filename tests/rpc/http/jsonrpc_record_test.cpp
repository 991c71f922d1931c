/*
 * Checks the JSON-RPC request reader on its own, without a server: a body goes in, and a filled
 * record or an error text comes out. The tests fix which members are picked up, how ids and nulls
 * are treated, and the exact wording of each failure.
 */
#include "rpc/http/jsonrpc_record.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using rpc::http::JsonRpcRequest;
using rpc::http::readJsonRpcRequest;

TEST(JsonRpcRequestReader, ReadsMembersInAnyCaseAndKeepsParamsAsTheyStand) {
  std::string body =
      R"( {"JSONRPC":"2.0","x":{"y":[1,"\"",{}]},"Method":"a.b\u002eC","params" : {"N": [1, 2]} ,)"
      R"("iD":-7} trailing)";
  JsonRpcRequest r;
  ASSERT_TRUE(readJsonRpcRequest(body, r).ok());
  EXPECT_EQ(r.version, "2.0");
  EXPECT_EQ(r.method, "a.b.C");
  ASSERT_TRUE(r.params);
  EXPECT_EQ(*r.params, R"({"N": [1, 2]})");
  // Equal addresses show that params points into the body and is no copy, so the body must outlive
  // the record.
  EXPECT_EQ(r.params->data(), body.data() + body.find(R"({"N")"));
  ASSERT_TRUE(r.id);
  EXPECT_FALSE(r.id->isString);
  EXPECT_EQ(r.id->number, -7);
}

TEST(JsonRpcRequestReader, IdsAndNulls) {
  // One record serves all three reads, so a read must not leave old values behind: the first sets
  // params, and after the last it must be empty. A null params is kept as the text "null", whereas
  // a null id counts as none.
  JsonRpcRequest r;
  ASSERT_TRUE(readJsonRpcRequest(R"({"id":"7","params":null})", r).ok());
  ASSERT_TRUE(r.id && r.id->isString);
  EXPECT_EQ(r.id->text, "7");
  EXPECT_EQ(r.params, "null");

  // An empty string id is answered as the number 0.
  ASSERT_TRUE(readJsonRpcRequest(R"({"id":""})", r).ok());
  ASSERT_TRUE(r.id);
  EXPECT_FALSE(r.id->isString);
  EXPECT_EQ(r.id->number, 0);

  ASSERT_TRUE(readJsonRpcRequest(R"({"id":null,"method":null,"jsonrpc":null})", r).ok());
  EXPECT_FALSE(r.id);
  EXPECT_FALSE(r.version);
  EXPECT_EQ(r.method, "");
  EXPECT_FALSE(r.params);
}

// These texts are the messages of the -32700 answers.
TEST(JsonRpcRequestReader, FailureTexts) {
  // The brackets are balanced, so nothing but the depth of 5000 arrays can make this fail.
  const std::string deep = R"({"params":)" + std::string(5000, '[') + std::string(5000, ']') + "}";
  const struct {
    // The id 9223372036854775808 below is one more than the largest int64, so it is refused rather
    // than wrapped or rounded.
    std::string body;
    const char* text;
  } cases[] = {
      {"", "EOF"},
      {"{", "unexpected EOF"},
      {"[1]", "json: cannot unmarshal array into value of type JsonRpcRequest"},
      {"5", "json: cannot unmarshal number into value of type JsonRpcRequest"},
      // Not the start of any value: a syntax error, not a type mismatch.
      {"not json", "json: invalid character 'o'"},
      {"@", "json: invalid character '@'"},
      {R"({"method":7})", "json: cannot unmarshal number into field method of type string"},
      {R"({"jsonrpc":{"a":1}})", "json: cannot unmarshal object into field jsonrpc of type string"},
      {R"({"method":[1,}])", "json: invalid character '}'"},
      {R"({"id":true})", "json: cannot unmarshal bool into field id of type int64 or string"},
      {R"({"id":1.5})",
       "json: cannot unmarshal number 1.5 into field id: want an int64 or a string"},
      {R"({"id":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field id: want an int64 or a "
       "string"},
      {R"({"method":"a\qb"})", "json: invalid character 'q'"},
      {R"({"method":"\u12G4"})", "json: invalid character 'G'"},
      {"{\"method\":\"a\x01\"}", "json: invalid character 0x1"},
      {R"({"jsonrpc":"1.0"})", "invalid RPC version 1.0"},
      {deep, "json: exceeded max depth"},
  };
  for (const auto& c : cases) {
    // Cut to 40 characters because the deeply nested body is over 10000 long.
    SCOPED_TRACE(c.body.substr(0, 40));
    JsonRpcRequest r;
    EXPECT_EQ(readJsonRpcRequest(c.body, r).text(), c.text);
  }
}

}  // namespace
