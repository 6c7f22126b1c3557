// The messages the Settings page posts: reading one, writing one as the page
// gets it inside a control, its text form for log lines, and the test of the
// page's own address, which the window host applies to navigation and to the
// sender of every message.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "errors.h"
#include "json_io.h"

namespace tray::window {

// Who may see an older-log upload, in the order and with the meaning of
// agent::past_logs::Visibility.
enum class Who { Party, Private, Public };

// One message of the Settings page, by its "kind"; `on`, `id` and
// `visibility` are the fields of the kinds that carry one. A field the kind
// doesn't carry means nothing: it is neither written nor compared.
struct Message {
  enum class Kind {
    Ready,
    SignIn,
    OpenApproval,
    CancelSignIn,
    SignOut,
    ChangeFolder,
    FindAutomatically,
    LookAgain,
    InstallAddon,
    DeclineAddon,
    SetArchiving,
    SetStartAtLogin,
    SetSetupCheck,
    SetCharacterData,
    OpenLiveSession,
    ChooseLogs,
    ToggleLog,
    TickAll,
    TickNone,
    SetVisibility,
    UploadLogs,
    CancelUpload,
    CarryOn,
    StartAfresh,
    OpenUploadSession,
    SetAutoUpdate,
    CheckForUpdates,
    InstallUpdate,
    Close,
  };
  Kind kind = Kind::Ready;
  bool on = false;
  std::string id;
  Who visibility = Who::Party;

  // Equal when of the same kind with an equal field.
  bool operator==(const Message& other) const;

  // The form log lines show: "SignIn", "SetArchiving { on: true }",
  // "ToggleLog { id: \"00ff…\" }", "SetVisibility { visibility: Public }".
  std::string text() const;
};

// The most bytes of JSON a message may have.
inline constexpr std::size_t message_limit = 256;

// Why a posted message is refused.
struct MessageErrorKinds {
  struct TooLong {
    std::size_t size = 0;
  };
  struct Parse {
    std::string error;  // the JSON reader's description
  };
  bool operator==(const MessageErrorKinds&) const = default;
};

struct MessageError : MessageErrorKinds, agent::errors::OneOf<MessageErrorKinds::TooLong, MessageErrorKinds::Parse> {
  using OneOf::OneOf;

  std::string display() const;
  bool operator==(const MessageError&) const = default;
};

// One message from its JSON text: an object whose "kind" names a message
// exactly, with the field that kind needs given once; other keys are ignored.
// Nothing but whitespace may stand around the object: no byte-order mark,
// no NUL byte.
[[nodiscard]] std::expected<Message, MessageError> read_message(std::string_view text);

// The message as an object: "kind" first, then its field, if it has one.
void to_json(agent::json_io::Json& json, const Message& message);
// The same as compact JSON text: {"kind":"setArchiving","on":true}.
std::string json_text(const Message& message);

// Whether an address is the page's own: "morvish://localhost" or below it,
// or the same origin in the https://morvish.localhost form some webviews use.
bool allowed_url(std::string_view address);

}  // namespace tray::window
