/*
 * Serves the simulated phone's image mounter, one plist conversation per session.
 * MounterSession::run reads requests in a loop, answers each from the phone's values and the
 * shared mount state, and applies the configured faults per command. The upload and the mount must
 * come in that order on the same connection, because the Upload held between them lives only in
 * that session. A MountImage whose signature matches the upload records the image in the session
 * state, and later LookupImage answers list it.
 */
#include "image_mounter.hpp"

#include <vector>

#include "base/crypto/digest.hpp"
#include "phonewire/services/image_mounter_connect.hpp"
#include "simulator.hpp"

namespace phonesim {
namespace {

// Length of the fixed nonce that QueryNonce returns; every byte holds the same value, so each
// query gives the same nonce.
constexpr std::size_t kNonceLength = 20;

const plist::Value* value_of(const ServiceSession& session, std::string_view key) { return session.phone.values.find(key); }

std::string text_of(const plist::Dictionary& request, std::string_view key) {
  const plist::Value* value = request.find(key);
  return value != nullptr && value->as_string() != nullptr ? *value->as_string() : std::string();
}

const plist::Data* data_of(const plist::Dictionary& request, std::string_view key) {
  const plist::Value* value = request.find(key);
  return value != nullptr ? value->as_data() : nullptr;
}

// {"Status": the normal status, or the injected one}.
void put_status(plist::Dictionary& answer, const ImageMounterFaults& faults, const std::string& request,
                std::string_view normal) {
  // With no entry the normal status is used. An entry with empty text leaves "Status" out
  // entirely, so the client gets an answer with no status at all.
  const auto injected = faults.statuses.find(request);
  if (injected == faults.statuses.end()) {
    answer.insert("Status", std::string(normal));
  } else if (!injected->second.empty()) {
    answer.insert("Status", injected->second);
  }
}

plist::Dictionary identifiers_of(const ServiceSession& session) {
  plist::Dictionary identifiers;
  // Copies every phone value whose key starts with "Ap,", then each of the three board keys only
  // when the phone has it; absent keys are left out.
  for (const auto& [key, value] : session.phone.values) {
    if (key.starts_with("Ap,")) identifiers.insert(key, value);
  }
  for (const char* key : {"BoardId", "ChipID", "UniqueChipID"}) {
    if (const plist::Value* value = value_of(session, key)) identifiers.insert(key, *value);
  }
  return identifiers;
}

// What one connection holds between the upload and the mount.
struct Upload {
  std::size_t size = 0;
  plist::Data digest;
  plist::Data signature;
};

class MounterSession {
 public:
  explicit MounterSession(ServiceSession session) : session_(session), faults_(session.phone.faults.image_mounter) {}

  asio::awaitable<void> run() {
    for (;;) {
      auto request = co_await phonewire::read_plist(session_.connection);
      if (!request) co_return;
      const std::string command = text_of(*request, "Command");
      // ReceiveBytes takes its own path because raw image bytes follow it on the socket. When an
      // error is injected for it, it falls through to the plain error answer below, and no bytes
      // are read.
      if (command == "ReceiveBytes" && !faults_.errors.contains(command)) {
        if (!co_await receive(*request)) co_return;
        continue;
      }
      plist::Dictionary answer;
      // An injected error replaces the whole answer, so a faulted command never reaches answer_to
      // and changes no state.
      if (const auto error = faults_.errors.find(command); error != faults_.errors.end()) {
        answer.insert("Error", error->second);
      } else {
        answer = answer_to(command, *request);
      }
      if (!co_await send(std::move(answer))) co_return;
    }
  }

 private:
  plist::Dictionary answer_to(const std::string& command, const plist::Dictionary& request) {
    plist::Dictionary answer;
    if (command == "LookupImage") {
      plist::Array signatures;
      // The array is empty when nothing is mounted; otherwise it holds one signature, that of the
      // last recorded mount.
      if (auto mounted = session_.state.mounted_image()) signatures.emplace_back(std::move(mounted->signature));
      answer.insert("ImageSignature", std::move(signatures));
      answer.insert("Status", "Complete");
    } else if (command == "QueryPersonalizationIdentifiers") {
      answer.insert("PersonalizationIdentifiers", identifiers_of(session_));
      answer.insert("Status", "Complete");
    } else if (command == "QueryNonce") {
      answer.insert("PersonalizationNonce", plist::Data(kNonceLength, 0x4E));
      answer.insert("Status", "Complete");
    } else if (command == "QueryPersonalizationManifest") {
      if (const plist::Value* manifest = value_of(session_, "PersonalizationManifest")) {
        answer.insert("ImageSignature", *manifest);
      } else {
        answer.insert("Error", "InternalError");
        answer.insert("DetailedError", "Failed to find a personalization manifest for this image");
      }
    } else if (command == "MountImage") {
      answer = mount(request);
    } else if (command == "CopyDevices") {
      answer.insert("EntryList", plist::Array{});
      answer.insert("Status", "Complete");
    } else {
      answer.insert("Error", "UnknownCommand");
    }
    return answer;
  }

  // The announcement, the raw image bytes and the answer after them; false when the
  // connection is done.
  asio::awaitable<bool> receive(const plist::Dictionary& request) {
    const plist::Value* size_value = request.find("ImageSize");
    const auto size = size_value != nullptr && size_value->as_integer() ? size_value->as_integer()->to_u64() : std::nullopt;
    const plist::Data* signature = data_of(request, "ImageSignature");
    // A missing or wrong field, or a size above kMaxImageUpload, is refused before anything is
    // acknowledged. The session then reads the next plist request, not image bytes.
    if (text_of(request, "ImageType") != "Personalized" || !size || *size > kMaxImageUpload || signature == nullptr) {
      plist::Dictionary refusal{{"Error", "InvalidArgument"}};
      co_return co_await send(std::move(refusal));
    }
    plist::Dictionary ack;
    put_status(ack, faults_, "ReceiveBytes", "ReceiveBytesAck");
    // An injected status other than "ReceiveBytesAck", or an empty one, means the phone takes no
    // bytes. The ack is still sent, but the session goes back to reading plist requests instead of
    // the image.
    const bool acknowledged = text_of(ack, "Status") == "ReceiveBytesAck";
    if (!co_await send(std::move(ack))) co_return false;
    if (!acknowledged) co_return true;

    // Reads exactly the announced size. A short read or a missing raw socket ends the connection.
    std::vector<std::uint8_t> image(static_cast<std::size_t>(*size));
    phonewire::DeviceSocket* socket = session_.connection.socket();
    if (socket == nullptr || !co_await phonewire::read_exact(*socket, image)) co_return false;
    const auto digest = korvane::base::crypto::sha384(image);
    // The upload is stored before the answer is chosen. An injected UploadImage status therefore
    // still leaves it mountable, while an injected UploadImage error drops it.
    upload_ = Upload{image.size(), plist::Data(digest.begin(), digest.end()), *signature};

    plist::Dictionary done;
    if (const auto error = faults_.errors.find("UploadImage"); error != faults_.errors.end()) {
      done.insert("Error", error->second);
      upload_.reset();
    } else {
      put_status(done, faults_, "UploadImage", "Complete");
    }
    co_return co_await send(std::move(done));
  }

  plist::Dictionary mount(const plist::Dictionary& request) {
    const plist::Data* signature = data_of(request, "ImageSignature");
    // The mount's signature must equal the upload's byte for byte. A mount with no prior upload on
    // this connection fails the same way.
    if (text_of(request, "ImageType") != "Personalized" || signature == nullptr || !upload_ ||
        *signature != upload_->signature) {
      return plist::Dictionary{{"Error", "ImageMountFailed"}, {"DetailedError", "no matching image was uploaded"}};
    }
    plist::Dictionary answer;
    put_status(answer, faults_, "MountImage", "Complete");
    // An injected MountImage status other than "Complete" still answers but records nothing.
    // upload_ is kept either way, so a later mount with the same signature can record again. A
    // missing trust cache is stored as empty data.
    if (text_of(answer, "Status") == "Complete") {
      const plist::Data* trust_cache = data_of(request, "ImageTrustCache");
      session_.state.record_image_mount(ImageMount{upload_->size, upload_->digest, upload_->signature,
                                                   trust_cache != nullptr ? *trust_cache : plist::Data{}});
    }
    return answer;
  }

  asio::awaitable<bool> send(plist::Dictionary answer) {
    // True when the answer was written; false makes the caller end the connection.
    co_return static_cast<bool>(co_await phonewire::send_plist(session_.connection, plist::Value(std::move(answer))));
  }

  ServiceSession session_;
  const ImageMounterFaults& faults_;
  std::optional<Upload> upload_;
};

}  // namespace

void register_image_mounter(Simulator& simulator) {
  simulator.add_service(std::string(phonewire::services::kImageMounterService),
                        ServiceEntry{[](ServiceSession session) -> asio::awaitable<void> {
                                       MounterSession mounter(session);
                                       co_await mounter.run();
                                     },
                                     true});
}

}  // namespace phonesim
