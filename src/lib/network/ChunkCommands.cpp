/*
 * Stores, fetches and deletes single chunks, each with one request that carries the chunk's type,
 * owner and signature as headers. Chunk bytes are streamed between the caller's stream and the
 * connection, so a whole chunk is not gathered in memory here. For an upload, sendRequest obtains
 * a writer that calls writeBody on each attempt; for a download, a 200 reply reaches
 * handleResponse, which reads from the connection or through the body stream. Both directions
 * compare the bytes moved with the declared length. The caller's streams are held by reference and
 * must outlive the command.
 */
#include "network/ChunkCommands.h"

#include "network/StorageProtocol.h"

#include <Poco/Exception.h>

#include <algorithm>
#include <istream>
#include <ostream>

namespace zarv::network::backup::commands {

std::string storagePath(const VaultRingID& vaultringID, const DHTID& dhtID) {
    return poolChunkPath("storage", vaultringID, dhtID);
}

PutChunk::PutChunk(const VaultRingID& vaultringID, const DHTID& dhtID, std::int32_t size,
                   std::int32_t replicationCount, const UserID& owner, const std::string& signature,
                   ChunkType chunkType, const std::vector<std::string>& preferredStorageLocations,
                   std::istream& input)
    : ChunkCommand(vaultringID, dhtID, chunkType, owner, signature), size_(size), replicationCount_(replicationCount),
      preferredStorageLocations_(preferredStorageLocations), input_(input) {}

std::string PutChunk::checkArguments() const {
    // writeBody casts the size to an unsigned type, where -1 would become a huge count. Zero is
    // allowed and sends an empty body.
    if (size_ < 0)
        return "invalid chunk size: " + std::to_string(size_);
    return ChunkCommand::checkArguments();
}

std::string PutChunk::getContentType() const {
    return kOctetStreamMediaType;
}

bool PutChunk::setRequestHeaders(Poco::Net::HTTPRequest& request) {
    // This length also decides in runAttempt whether the body goes straight on the socket (above
    // 8192 bytes).
    request.setContentLength(size_);
    request.set(kReplicationCountHeader, std::to_string(replicationCount_));
    request.set(kOwnerHeader, owner_.toString());
    request.set(kSignatureHeader, signature_);
    request.set(kTypeHeader, std::to_string(static_cast<std::int32_t>(chunkType_)));
    // With no preference the header is left out, not sent empty.
    if (!preferredStorageLocations_.empty())
        request.set(kPreferredStorageLocationsHeader, joinHeaderList(preferredStorageLocations_));
    return true;
}

// The writer captures this, so it must not outlive the command; sendRequest keeps it in a local
// variable.
BodyWriter PutChunk::getBodyWriter() {
    return [this](std::ostream& body) { return writeBody(body); };
}

bool PutChunk::writeBody(std::ostream& body) {
    // The first attempt notes where the chunk starts, a later one goes back there. A position of
    // -1 means the input cannot tell where it stands, and then no seek is tried.
    if (!bodyStart_) {
        bodyStart_ = input_.tellg();
    } else if (*bodyStart_ != std::streampos(-1)) {
        // By offset: a memory stream's buffer seeks by offset only, and a
        // seek to a position fails there (the body of a second attempt
        // would be cut short).
        input_.clear();
        // Needs the clear before it: the first pass may have left the input at its end or failed,
        // and seekg does nothing on a stream whose failbit is set.
        input_.seekg(std::streamoff(*bodyStart_), std::ios::beg);
    }
    // The last byte is held back until the input is known to end there: more
    // bytes than declared is as wrong as fewer, and the service must not get a
    // complete body it would store.
    const auto size = static_cast<std::uint64_t>(size_);
    // Example with size 10: 9 bytes are copied, the tenth is read and held, and it is sent only if
    // the input ends there. An eleventh byte makes the body fail with 9 of 10 bytes written. With
    // size 0 nothing is held, but the input must still be empty.
    const std::uint64_t leading = size > 0 ? size - 1 : 0;
    if (copyStreamBytes(input_, body, leading, {}, kBodyCopyStep) != leading)
        return false;
    char last = 0;
    if (size > 0 && !input_.get(last))
        return false;
    if (input_.peek() != std::istream::traits_type::eof())
        return false;
    if (size > 0)
        body.put(last);
    // Also catches a stream that failed on the last byte; a false result makes runAttempt abort
    // the connection.
    return body.good();
}

GetChunk::GetChunk(const VaultRingID& vaultringID, const DHTID& dhtID, ChunkType chunkType, const UserID& owner,
                   const std::string& signature, std::ostream& output, GetChunkSearchDepth searchDepth,
                   StreamProgress progress)
    : ChunkCommand(vaultringID, dhtID, chunkType, owner, signature), output_(output), searchDepth_(searchDepth),
      progress_(std::move(progress)) {}

bool GetChunk::setRequestHeaders(Poco::Net::HTTPRequest& request) {
    request.set(kTypeHeader, std::to_string(static_cast<std::int32_t>(chunkType_)));
    request.set(kSignatureHeader, signature_);
    request.set(kOwnerHeader, owner_.toString());
    request.set(kSearchDepthHeader, std::to_string(static_cast<std::int32_t>(searchDepth_)));
    return true;
}

bool GetChunk::handleResponse(Poco::Net::HTTPResponse& response, std::istream& body) {
    // -1 stands for a missing header, so that a declared length of 0 remains a valid, empty chunk.
    const std::int64_t expected = response.hasContentLength() ? response.getContentLength64() : -1;
    // Reading straight from the connection needs a known length, since nothing else there marks
    // the end of the reply. Otherwise the library's body stream finds the end.
    const auto copied = expected >= 0 && replyConnection() ? readReplyBody(expected, body)
                                                           : static_cast<std::int64_t>(copyStream(
                                                                 body, output_, progress_, kBodyCopyStep));
    // Without a length a cut-off body looks like a complete one, so the chunk is refused although
    // its bytes are already in the output.
    if (expected < 0) {
        lastError = "chunk reply without Content-Length (" + std::to_string(copied) + " bytes received)";
        return false;
    }
    // This failure is not retried, so a short chunk is not followed by a second copy in the same
    // output; the bytes written so far stay there.
    if (copied != expected) {
        lastError = "incomplete chunk: " + std::to_string(copied) + " of " + std::to_string(expected) +
                    " bytes received";
        return false;
    }
    return true;
}

// Copies the body in steps of kChunkReplyStep read straight from the
// connection. The body stream is left at its end when every byte was read,
// and failed otherwise, so that a connection with bytes of this reply unread
// is not kept; a connection that fails ends the copy as a short body.
std::int64_t GetChunk::readReplyBody(std::int64_t expected, std::istream& body) {
    char step[kChunkReplyStep];
    std::int64_t copied = 0;
    bool ended = false;
    while (copied < expected && output_ && !ended) {
        // Capped at what is left of this reply, so no byte beyond it is taken from the connection.
        // Example: 70000 bytes are read as 32768, 32768 and 4464.
        const auto wanted = static_cast<std::size_t>(std::min<std::int64_t>(kChunkReplyStep, expected - copied));
        std::size_t filled = 0;
        try {
            // One read may return less than asked for, so reads are repeated until the step is
            // full or the connection ends.
            while (filled < wanted && !ended) {
                const int n = replyConnection()->readReply(step + filled, wanted - filled);
                ended = n <= 0;
                filled += ended ? 0 : static_cast<std::size_t>(n);
            }
        } catch (const Poco::Exception&) {
            // Bytes received before the failure are still written and counted below, so the error
            // text gives the true amount.
            ended = true;
        }
        if (filled == 0)
            break;
        output_.write(step, static_cast<std::streamsize>(filled));
        copied += static_cast<std::int64_t>(filled);
        // Reports the size of this step, not the running total.
        if (progress_)
            progress_(static_cast<std::int32_t>(filled));
    }
    // The body stream has not seen these bytes, so its state is set by hand for
    // keepConnectionUsable: eofbit makes it return at once, badbit makes it abort the connection.
    body.setstate(copied == expected && output_ ? std::ios::eofbit : std::ios::badbit);
    return copied;
}

DeleteChunk::DeleteChunk(const VaultRingID& vaultringID, const DHTID& dhtID, ChunkType chunkType,
                         const UserID& owner, const std::string& signature)
    : ChunkCommand(vaultringID, dhtID, chunkType, owner, signature) {}

// The method and the check for an empty reply come from BaseDeleteCommand.
bool DeleteChunk::setRequestHeaders(Poco::Net::HTTPRequest& request) {
    request.set(kOwnerHeader, owner_.toString());
    request.set(kTypeHeader, std::to_string(static_cast<std::int32_t>(chunkType_)));
    request.set(kSignatureHeader, signature_);
    return true;
}

bool sendPutChunk(const VaultRingID& vaultringID, const DHTID& dhtID, std::int32_t size, std::int32_t replicationCount,
                  const UserID& owner, const std::string& signature, ChunkType chunkType,
                  const std::vector<std::string>& preferredStorageLocations, std::istream& input,
                  platform::SocketInterrupter* interrupter, std::string* failure) {
    PutChunk command(vaultringID, dhtID, size, replicationCount, owner, signature, chunkType,
                     preferredStorageLocations, input);
    command.setInterrupter(interrupter);
    const bool stored = command.sendRequest();
    // lastStatus is 0 when no error reply came, and the prefix is then dropped. Example: 404 with
    // "no such pool" gives "status 404: no such pool". On success the caller's string is left
    // untouched.
    if (!stored && failure)
        *failure = (command.lastStatus ? "status " + std::to_string(command.lastStatus) + ": " : std::string()) +
                   command.lastError;
    return stored;
}

// The command and its lastError go away on return, so the caller learns only whether it worked. No
// interrupter is set, so this download cannot be cut short from another thread.
bool sendGetChunk(const VaultRingID& vaultringID, const DHTID& dhtID, ChunkType chunkType, const UserID& owner,
                  const std::string& signature, std::ostream& output, GetChunkSearchDepth searchDepth,
                  const StreamProgress& progress) {
    GetChunk command(vaultringID, dhtID, chunkType, owner, signature, output, searchDepth, progress);
    return command.sendRequest();
}

} // namespace zarv::network::backup::commands
