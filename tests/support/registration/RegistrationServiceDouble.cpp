/*
 * Runs a Poco HTTPS server on a loopback port picked by the system; its handler threads hand
 * requests to one shared Impl. A request is read whole, logged, and answered either by a scripted
 * reply or by the routing code, which keeps the issued tokens in memory. Log, tokens, stats and
 * scripts are guarded by one mutex, which the public accessors take too, so a test can look at
 * them while the server runs. The settings that lead a client here are written last, once the port
 * is known.
 */
#include "RegistrationServiceDouble.h"

#include "TestCertificates.h"

#include "utils/CryptoUtils.h"
#include "utils/RegistrySettings.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTMLForm.h>
#include <Poco/Net/HTTPBasicCredentials.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/StreamCopier.h>
#include <Poco/TemporaryFile.h>
#include <Poco/ThreadPool.h>
#include <json/reader.h>
#include <json/writer.h>

#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <sys/socket.h>

namespace zarv::test {

namespace {

using Poco::Net::HTTPResponse;

struct Reply {
    int status = HTTPResponse::HTTP_OK;
    std::string body = "{}";
};

// Also false for valid JSON that is not an object, such as "[1]", because looking up a member by
// name in an array would throw.
bool parseJson(const std::string& text, Json::Value& value) {
    Json::CharReaderBuilder builder;
    std::istringstream in(text);
    std::string errors;
    return Json::parseFromStream(builder, in, &value, &errors) && value.isObject();
}

std::string jsonText(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    return Json::writeString(builder, value);
}

std::string freshToken() {
    return randomHexString(16);
}

} // namespace

// Holds the server and all it remembers. The request handlers keep a plain reference to it, so it
// must outlive every handler thread; the destructor sees to that.
class RegistrationServiceDouble::Impl {
public:
    explicit Impl(Certificate certificate);
    ~Impl();

    void handle(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response);
    std::size_t connectionsAccepted() const { return static_cast<std::size_t>(server_->totalConnections()); }

    std::uint16_t port = 0;
    std::string caFile;
    const std::string clientID = randomHexString(20);
    const std::string clientSecret = randomHexString(21);

    // Guards the members from the log down to refuseRefresh. The port, the CA file name and the
    // client credentials are set before the server starts and only read afterwards, so they need
    // no lock.
    mutable std::mutex mutex;
    std::vector<RegistrationRequest> log;
    std::map<std::string, std::string> verificationTokens;
    // These two lists keep every token ever issued, while the two live sets below decide what is
    // still accepted. Revoking empties a set and leaves the list as it was.
    std::vector<std::string> accessTokens;
    std::vector<std::string> refreshTokens;
    std::set<std::string> liveAccessTokens;
    std::set<std::string> liveRefreshTokens;
    std::vector<Json::Value> stats;
    // Replies waiting for each path, the oldest at the front.
    std::map<std::string, std::deque<Reply>> scripted;
    bool refuseRefresh = false;

private:
    bool clientAuthorized(const Poco::Net::HTTPServerRequest& request) const;
    Reply route(const RegistrationRequest& request, bool clientAuthorized);
    Reply issueTokens();
    Reply grant(const std::string& body);

    // Declared before the server that borrows its threads, and so destroyed after it.
    Poco::ThreadPool threads_{1, 16, 60};
    std::unique_ptr<TestCertificateAuthority> otherAuthority_;
    std::unique_ptr<Poco::Net::SecureServerSocket> socket_;
    std::unique_ptr<Poco::Net::HTTPServer> server_;
};

namespace {

class Handler : public Poco::Net::HTTPRequestHandler {
public:
    explicit Handler(RegistrationServiceDouble::Impl& owner) : owner_(owner) {}
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override {
        owner_.handle(request, response);
    }

private:
    RegistrationServiceDouble::Impl& owner_;
};

class HandlerFactory : public Poco::Net::HTTPRequestHandlerFactory {
public:
    explicit HandlerFactory(RegistrationServiceDouble::Impl& owner) : owner_(owner) {}
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
        // The server takes ownership and deletes the handler after its one request.
        return new Handler(owner_);
    }

private:
    RegistrationServiceDouble::Impl& owner_;
};

} // namespace

RegistrationServiceDouble::Impl::Impl(Certificate certificate) {
    caFile = Poco::TemporaryFile::tempName() + ".pem";
    sharedTestAuthority().writeCaPem(caFile);
    const Poco::Net::Context::Ptr context = testServerContext(certificate, otherAuthority_);
    Poco::Net::HTTPServerParams::Ptr params(new Poco::Net::HTTPServerParams);
    // Without keep-alive a client must open a new connection for each request, which ties the
    // connection count to the requests made.
    params->setKeepAlive(false);
    params->setTimeout(Poco::Timespan(30, 0));
    // Port 0 lets the system choose a free port, so the real number can only be read back from the
    // bound socket.
    socket_ = std::make_unique<Poco::Net::SecureServerSocket>(Poco::Net::SocketAddress("127.0.0.1", 0), 64, context);
    port = socket_->address().port();
    server_ = std::make_unique<Poco::Net::HTTPServer>(new HandlerFactory(*this), threads_, *socket_, params);
    // Comes last because handler threads may use this object from here on.
    server_->start();
}

RegistrationServiceDouble::Impl::~Impl() {
    // Wakes the acceptor at once instead of at its next poll time-out.
    ::shutdown(socket_->impl()->sockfd(), SHUT_RDWR);
    // Aborts connections still being served rather than waiting for their clients.
    server_->stopAll(true);
    server_.reset();
    // Handlers use this object's mutex and maps, so their threads must have ended before the
    // members are destroyed.
    threads_.joinAll();
    std::remove(caFile.c_str());
}

// Runs for every request, "/stats" included. The credentials class throws when the scheme is not
// Basic, so a bearer header ends in the catch and counts as not authorized instead of failing the
// request.
bool RegistrationServiceDouble::Impl::clientAuthorized(const Poco::Net::HTTPServerRequest& request) const {
    try {
        if (!request.hasCredentials())
            return false;
        const Poco::Net::HTTPBasicCredentials credentials(request);
        return credentials.getUsername() == clientID && credentials.getPassword() == clientSecret;
    } catch (const Poco::Exception&) {
        return false;
    }
}

void RegistrationServiceDouble::Impl::handle(Poco::Net::HTTPServerRequest& request,
                                             Poco::Net::HTTPServerResponse& response) {
    RegistrationRequest received = recordedHead(request);
    // The body is read before the lock is taken, so a slow client does not hold up other requests
    // or the test's own calls.
    Poco::StreamCopier::copyToString(request.stream(), received.body);
    received.bodySize = received.body.size();
    const bool authorized = clientAuthorized(request);

    Reply reply;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Logged before the reply is chosen, so refused and scripted requests show up in the log
        // too.
        log.push_back(received);
        auto script = scripted.find(received.path);
        // A scripted reply replaces routing entirely: credentials do not matter and no state
        // changes. A scripted 200 for "/registration", for instance, creates no verification
        // token. A used-up queue stays in the map, hence the test for empty.
        if (script != scripted.end() && !script->second.empty()) {
            reply = script->second.front();
            script->second.pop_front();
        } else {
            reply = route(received, authorized);
        }
    }
    response.setStatus(static_cast<HTTPResponse::HTTPStatus>(reply.status));
    response.setKeepAlive(false);
    response.setContentType("application/json");
    response.setContentLength64(static_cast<Poco::Int64>(reply.body.size()));
    response.send() << reply.body << std::flush;
}

// Called under the lock.
Reply RegistrationServiceDouble::Impl::route(const RegistrationRequest& request,
                                          bool authorized) {
    // The order of the checks decides the status: a GET with wrong credentials gets 405, and a
    // POST to an unknown path gets 401 without credentials but 404 with them.
    if (request.method != "POST")
        return {HTTPResponse::HTTP_METHOD_NOT_ALLOWED};
    // "/stats" is left out because its Authorization header carries a bearer token in place of the
    // client credentials.
    if (request.path != "/stats" && !authorized)
        return {HTTPResponse::HTTP_UNAUTHORIZED};
    // Handled before the JSON parsing below, since this route's body is a URL-encoded form.
    if (request.path == "/oauth/access_token")
        return grant(request.body);

    Json::Value body;
    const bool isJson = parseJson(request.body, body);
    if (request.path == "/registration") {
        if (!isJson || !body["email"].isString())
            return {HTTPResponse::HTTP_BAD_REQUEST};
        // Registering an address again replaces its token, so the earlier one no longer verifies.
        verificationTokens[body["email"].asString()] = freshToken();
        return {};
    }
    if (request.path == "/registration/verify") {
        if (!isJson || !body["email"].isString() || !body["token"].isString())
            return {HTTPResponse::HTTP_BAD_REQUEST};
        const auto token = verificationTokens.find(body["email"].asString());
        if (token == verificationTokens.end() || token->second != body["token"].asString())
            return {HTTPResponse::HTTP_BAD_REQUEST};
        // The token is kept after a successful check, because the password grant needs it as the
        // password.
        return {};
    }
    if (request.path == "/stats") {
        const std::string authorization = request.header("Authorization");
        const std::string prefix = "Bearer ";
        // rfind at position 0 is a starts-with test: "Bearer ab12" passes and leaves "ab12" to be
        // looked up among the live tokens.
        if (authorization.rfind(prefix, 0) != 0 || !liveAccessTokens.count(authorization.substr(prefix.size())))
            return {HTTPResponse::HTTP_UNAUTHORIZED};
        // Checked after the token, so a malformed body sent with a revoked token gets 401 and not
        // 400.
        if (!isJson || !body.isMember("stats"))
            return {HTTPResponse::HTTP_BAD_REQUEST};
        stats.push_back(body["stats"]);
        return {};
    }
    return {HTTPResponse::HTTP_NOT_FOUND};
}

// Called by route, so the lock is already held. Falling through either branch gives 401, whether
// the grant type is unknown, a field is missing or a token does not match.
Reply RegistrationServiceDouble::Impl::grant(const std::string& body) {
    Poco::Net::HTMLForm form;
    try {
        std::istringstream in(body);
        form.read(in);
    } catch (const Poco::Exception&) {
        return {HTTPResponse::HTTP_BAD_REQUEST};
    }
    const std::string type = form.get("grant_type", "");
    if (type == "password") {
        const auto token = verificationTokens.find(form.get("username", ""));
        if (token != verificationTokens.end() && form.has("password") && token->second == form.get("password"))
            return issueTokens();
    } else if (type == "refresh_token") {
        // A refresh token is not used up by a grant and can be presented again. The refuse switch
        // affects this branch only; password grants still succeed.
        if (!refuseRefresh && liveRefreshTokens.count(form.get("refresh_token", "")))
            return issueTokens();
    }
    return {HTTPResponse::HTTP_UNAUTHORIZED};
}

// Adds a new pair to both the history and the live sets. Earlier pairs stay live, so a client
// holding an older access token is still served until the tokens are revoked.
Reply RegistrationServiceDouble::Impl::issueTokens() {
    Json::Value tokens(Json::objectValue);
    tokens["access_token"] = freshToken();
    tokens["refresh_token"] = freshToken();
    accessTokens.push_back(tokens["access_token"].asString());
    refreshTokens.push_back(tokens["refresh_token"].asString());
    liveAccessTokens.insert(accessTokens.back());
    liveRefreshTokens.insert(refreshTokens.back());
    return {HTTPResponse::HTTP_OK, jsonText(tokens)};
}

RegistrationServiceDouble::RegistrationServiceDouble(Certificate certificate)
    : impl_(std::make_unique<Impl>(certificate)) {
    // Needs the port chosen while Impl was built. If it throws, the finished impl_ is destroyed,
    // which stops the server again.
    publish();
}

RegistrationServiceDouble::~RegistrationServiceDouble() = default;

std::uint16_t RegistrationServiceDouble::port() const {
    return impl_->port;
}

const std::string& RegistrationServiceDouble::clientID() const {
    return impl_->clientID;
}

const std::string& RegistrationServiceDouble::clientSecret() const {
    return impl_->clientSecret;
}

const std::string& RegistrationServiceDouble::caFile() const {
    return impl_->caFile;
}

// Stops at the first write that fails and throws, so settings written before that one stay in
// place.
void RegistrationServiceDouble::publish() const {
    if (!setMachineRegistryString("registrationHost", "localhost") ||
        !setMachineRegistryWord("registrationPort", impl_->port) ||
        !setMachineRegistryString("registrationClientID", impl_->clientID) ||
        !setMachineRegistryString("registrationClientSecret", impl_->clientSecret) ||
        !setMachineRegistryString("registrationCAFile", impl_->caFile))
        throw Poco::IOException("cannot publish the registration service in the machine-wide hive");
}

// Returns a copy made under the lock, so the caller's list does not change while more requests
// arrive.
std::vector<RegistrationRequest> RegistrationServiceDouble::requests() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->log;
}

std::size_t RegistrationServiceDouble::connectionsAccepted() const {
    return impl_->connectionsAccepted();
}

std::vector<RegistrationRequest> RegistrationServiceDouble::requestsTo(const std::string& path) const {
    std::vector<RegistrationRequest> matching;
    // The loop runs over the temporary copy that requests() returns, so moving elements out leaves
    // the log intact.
    for (auto& request : requests())
        if (request.path == path)
            matching.push_back(std::move(request));
    return matching;
}

std::optional<std::string> RegistrationServiceDouble::verificationToken(const std::string& email) const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    const auto token = impl_->verificationTokens.find(email);
    if (token == impl_->verificationTokens.end())
        return std::nullopt;
    return token->second;
}

std::vector<std::string> RegistrationServiceDouble::issuedAccessTokens() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->accessTokens;
}

std::vector<std::string> RegistrationServiceDouble::issuedRefreshTokens() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->refreshTokens;
}

std::vector<Json::Value> RegistrationServiceDouble::storedStats() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->stats;
}

void RegistrationServiceDouble::scriptReply(const std::string& path, int status, const std::string& body) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // Calls for the same path queue up: scripting 500 and then 503 answers the next two requests
    // in that order, and the third is routed normally.
    impl_->scripted[path].push_back({status, body});
}

void RegistrationServiceDouble::revokeAccessTokens() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // Refresh tokens stay live, so a client can still trade one for a new access token that works.
    impl_->liveAccessTokens.clear();
}

void RegistrationServiceDouble::refuseRefreshGrants(bool refuse) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->refuseRefresh = refuse;
}

} // namespace zarv::test
