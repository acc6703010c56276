#pragma once

#include <string>
#include <string_view>

#include "engine/src/core/result.h"
#include "engine/src/people/people_store.h"
#include "engine/src/people/person_key.h"

// What the people service finds in its folder at start.
namespace tolvenbridge {

struct OpenedPeople {
    PersonKey key;
    PeopleStore store;
    // False when people.json exists but could not be read: this run keeps
    // its store in memory only and never writes over that file.
    bool saving = true;
};

// With a folder: the folder and its "home" are made private (0700), the
// key is loaded or made, and people.json is read. A store that does not
// read is set aside before a new one is saved; a missing one is saved new.
// Malformed when the key cannot be read. Without a folder everything is
// fresh and nothing is written.
Result<OpenedPeople> open_people_files(const std::string& folder, std::string_view name);

}  // namespace tolvenbridge
