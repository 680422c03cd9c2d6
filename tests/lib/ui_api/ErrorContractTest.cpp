// What each exception of a handler becomes on the wire, the reply helpers and
// the JSON body rule.
#include "UiApiTestSupport.h"

#include "datastore/Exceptions.h"
#include "ui_api/dispatch/NumberText.h"
#include "ui_api/json/JsonConversionException.h"

#include <stdexcept>

namespace zarv::test {
namespace {

// Registers small handlers as routes below /vrapi/test, requests them through the client and
// compares HTTP status, reply body and trace lines with what each handler did. A server test must
// pass its routes to start before its first request, since the handlers run only when a request
// reaches them. The last two tests need no server: they pin down errorDescription and castNumber,
// which the tests before them use for expected texts and for a failing handler.
class ErrorContract : public UiApiTest {};

TEST_F(ErrorContract, EachExceptionGetsItsStatusDocumentAndLogLine) {
    struct Case {
        // Serves as both the route's name and the last path segment, so it has to be unique within
        // the table.
        std::string name;
        Member member;
        int httpStatus;
        int status;
        int extendedStatus;
        std::string extendedDescription;
        std::string logPrefix; // empty: nothing logged, empty body
    };
    // A failed castNumber throws boost::bad_lexical_cast, which derives from std::exception, yet
    // it must arrive as 400 with status 3 and not as the 500 with status 2 that std::out_of_range
    // gets. The Poco row shows that the exception's own code, 7, travels as extended_status.
    const std::vector<Case> cases{
        {"auth", [](auto&, auto&) { throw AuthenticationRequiredException(); }, 401, 0, 0, "", ""},
        {"dbmissing", [](auto&, auto&) { throw DBMissingException(); }, 500, 1, 0, "", "internal server error"},
        {"json", [](auto&, auto&) { throw json::JsonConversionException("missing name"); }, 400, 0, 0,
         "missing name", "bad request"},
        {"entity", [](auto&, auto&) { throw InvalidEntityException("x"); }, 400, 5, 0, "x", "bad request"},
        {"poco", [](auto&, auto&) { throw Poco::Exception("broken", 7); }, 500, 2, 7, "broken",
         "internal server error"},
        {"cast", [](auto&, auto&) { castNumber<std::int32_t>("ten"); }, 400, 3, 0,
         "bad lexical cast: source type value could not be interpreted as target", "bad request"},
        {"std", [](auto&, auto&) { throw std::out_of_range("range"); }, 500, 2, 0, "range",
         "internal server error"},
        {"silent", [](auto&, auto&) {}, 500, 2, 0, "handler did not send response.", "internal server error"},
    };
    // All rows share one server, so a handler that throws must leave it able to answer the rows
    // after it.
    std::vector<ui_api::UIRequestHandlerFactory::Registration> routes;
    for (const Case& c : cases)
        routes.push_back(testRoute(c.name, c.member));
    start(routes);

    for (const Case& c : cases) {
        trace.attach();
        const std::string path = "/vrapi/test/" + c.name;
        const UiApiReply reply = client.request("GET", path);
        EXPECT_EQ(reply.status, c.httpStatus) << c.name;
        // The reply to missing authentication carries no document, so there is nothing to parse
        // and the zeros in that row are never compared.
        if (c.logPrefix.empty()) {
            EXPECT_EQ(reply.body, "") << c.name;
            continue;
        }
        EXPECT_EQ(reply.header("Content-Type"), "application/json; charset=utf-8") << c.name;
        const Json::Value document = parse(reply.body);
        EXPECT_EQ(document["status"].asInt(), c.status) << c.name;
        EXPECT_EQ(document["extended_status"].asInt(), c.extendedStatus) << c.name;
        EXPECT_EQ(document["description"].asString(), errorDescription(c.status)) << c.name;
        EXPECT_EQ(document["extended_description"].asString(), c.extendedDescription) << c.name;
        // Keys in byte order.
        EXPECT_LT(reply.body.find("\"description\""), reply.body.find("\"extended_description\"")) << c.name;
        // The opening quote keeps the second search from matching the tail of extended_status,
        // where an underscore stands before the word.
        EXPECT_LT(reply.body.find("\"extended_status\""), reply.body.find("\"status\" ")) << c.name;
        // For the entity row this gives "bad request - verb: GET url: /vrapi/test/entity status:
        // Invalid entity - x". With an empty extended description the expected text ends in " - ".
        EXPECT_TRUE(trace.hasLine(c.logPrefix + " - verb: GET url: " + path + " status: " +
                                  errorDescription(c.status) + " - " + c.extendedDescription))
            << c.name;
    }
}

TEST_F(ErrorContract, AReplyAlreadySentStands) {
    start({testRoute("twice",
                     [](HTTPServerRequest&, HTTPServerResponse& response) {
                         // The first reply wins: neither sendOk nor the exception after it may
                         // change the 409 or add a body, but the exception is still logged.
                         zarv::BaseRequestHandler::sendConflict(response);
                         zarv::BaseRequestHandler::sendOk(response);
                         throw InvalidEntityException("late");
                     })});
    const UiApiReply reply = client.request("GET", "/vrapi/test/twice");
    EXPECT_EQ(reply.status, 409);
    EXPECT_EQ(reply.body, "");
    EXPECT_TRUE(trace.hasLine("bad request - verb: GET url: /vrapi/test/twice status: Invalid entity - late"));
}

TEST_F(ErrorContract, RequestBodiesMustBeJson) {
    start({testRoute("body", [](HTTPServerRequest& request, HTTPServerResponse& response) {
        Json::Value value;
        zarv::BaseRequestHandler::readJsonBody(request, value);
        zarv::BaseRequestHandler::sendOkJson(response, value);
    })});
    struct Case {
        std::string contentType, body;
        int httpStatus;
        int status;
        std::string extendedDescription; // empty: not compared
    };
    // The media type is compared without regard to case or parameters such as charset. A wrong or
    // absent type is a 500 with status 2, while malformed JSON is a 400 with status 0, as for
    // JsonConversionException.
    const std::vector<Case> cases{
        {"Application/JSON; charset=UTF-8", "{\"a\": 1}", 200, -1, ""},
        {"text/plain", "{}", 500, 2, "received media type 'text/plain' expected media type 'application/json'"},
        {"", "{}", 500, 2, "received media type '' expected media type 'application/json'"},
        {"application/json", "{", 400, 0, ""},
    };
    for (const Case& c : cases) {
        HeaderList headers;
        // An empty type means no header is added, which the error text reports as ''.
        if (!c.contentType.empty())
            headers.emplace_back("Content-Type", c.contentType);
        const UiApiReply reply = client.request("POST", "/vrapi/test/body", headers, c.body);
        EXPECT_EQ(reply.status, c.httpStatus) << c.contentType;
        const Json::Value document = parse(reply.body);
        // A negative status marks the row that succeeds, where the body is the echoed value and
        // not an error document.
        if (c.status < 0) {
            EXPECT_EQ(document["a"].asInt(), 1);
            continue;
        }
        EXPECT_EQ(document["status"].asInt(), c.status) << c.contentType;
        // The parser's wording is left open, but some explanation must be there.
        if (!c.extendedDescription.empty())
            EXPECT_EQ(document["extended_description"].asString(), c.extendedDescription);
        else
            EXPECT_FALSE(document["extended_description"].asString().empty());
    }
}

TEST(ErrorDescriptions, OutsideTheTableAreUnknown) {
    // 5 still has a text and 6 has none, so giving 6 a meaning requires a change here.
    EXPECT_EQ(errorDescription(5), "Invalid entity");
    for (int status : {6, 100, -1})
        EXPECT_EQ(errorDescription(status), "Unknown error code");
}

TEST(NumberText, StrictWithinRange) {
    EXPECT_EQ(castNumber<std::int32_t>("+12"), 12);
    EXPECT_EQ(castNumber<std::int32_t>("-12"), -12);
    EXPECT_EQ(castNumber<std::uint16_t>("65535"), 65535);
    // The whole text must be a decimal integer: spaces, fractions and hex prefixes are refused,
    // and 2147483648 is one above the largest 32-bit signed value.
    for (const char* text : {"", " 1", "1 ", "1.0", "0x10", "2147483648", "ten"})
        EXPECT_THROW(castNumber<std::int32_t>(text), boost::bad_lexical_cast) << text;
    // Wrapping would turn -1 into 65535 and 65536 into 0; both must throw instead.
    EXPECT_THROW(castNumber<std::uint16_t>("-1"), boost::bad_lexical_cast);
    EXPECT_THROW(castNumber<std::uint16_t>("65536"), boost::bad_lexical_cast);
}

} // namespace
} // namespace zarv::test
