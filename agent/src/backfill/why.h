// Why an older log is passed over, each reason with its message.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <variant>

#include "backfill/date.h"
#include "errors.h"

namespace agent::backfill {

// The kinds are nested here so that Why, which inherits them, lets callers write Why::InSession{}
// or Why::Unreadable{...} without naming WhyKinds. Each kind defaults ==, which Why's own
// defaulted == needs.
struct WhyKinds {
  struct NotALog {
    bool operator==(const NotALog&) const = default;
  };
  struct Modified {
    bool operator==(const Modified&) const = default;
  };
  struct Bak {
    bool operator==(const Bak&) const = default;
  };
  struct FirstLine {
    bool operator==(const FirstLine&) const = default;
  };
  struct Unreadable {
    // The upload loop fills it with a read or open error's display() text.
    std::string error;
    bool operator==(const Unreadable&) const = default;
  };
  struct Gone {
    bool operator==(const Gone&) const = default;
  };
  struct FolderUnreadable {
    std::string error;
    bool operator==(const FolderUnreadable&) const = default;
  };
  struct Before {
    Date cut_off;
    bool operator==(const Before&) const = default;
  };
  struct Uploaded {
    bool operator==(const Uploaded&) const = default;
  };
  struct SameName {
    std::filesystem::path instead;  // the log uploaded instead
    bool operator==(const SameName&) const = default;
  };
  struct Recent {
    bool operator==(const Recent&) const = default;
  };
  struct InSession {
    bool operator==(const InSession&) const = default;
  };
  struct Refused {
    // The rename limit in the upload loop also uses this kind, with a text naming how many new
    // names were tried.
    std::string text;  // the processor's
    bool operator==(const Refused&) const = default;
  };

  // In this order.
  bool operator==(const WhyKinds&) const = default;
};

// Holds exactly one kind; kind() gives the variant, which display() visits and carry_on tests with
// holds_alternative.
struct Why
    : WhyKinds,
      errors::OneOf<WhyKinds::NotALog, WhyKinds::Modified, WhyKinds::Bak, WhyKinds::FirstLine, WhyKinds::Unreadable,
                    WhyKinds::Gone, WhyKinds::FolderUnreadable, WhyKinds::Before, WhyKinds::Uploaded,
                    WhyKinds::SameName, WhyKinds::Recent, WhyKinds::InSession, WhyKinds::Refused> {
  using OneOf::OneOf;

  // The message, as logged.
  std::string display() const;
  // WhyKinds holds no data, so two reasons compare equal when their held kinds and the data in
  // them match.
  bool operator==(const Why&) const = default;
};

}  // namespace agent::backfill
