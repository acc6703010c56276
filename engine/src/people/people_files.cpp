#include "engine/src/people/people_files.h"

#include "libkvel/core/file_util.h"
#include "libkvel/core/logger.h"

namespace tolvenbridge {

Result<OpenedPeople> open_people_files(const std::string& folder, std::string_view name) {
    OpenedPeople opened;
    if (folder.empty()) {
        opened.key = new_person_key();
        opened.store = new_store(clean_text(name));
        return opened;
    }
    const std::string home = folder + "/home";
    if (!libkvel::create_private_directories(home.c_str()))
        KVEL_WARN("people", "the people folder could not be made private: " << folder);
    Result<PersonKey> key = load_person_key(folder + "/person.key");
    if (!key) {
        KVEL_ERROR("people", "the person's key could not be read: " << error_name(key.error()));
        return ErrorCode::Malformed;
    }
    opened.key = std::move(key.value());
    const std::string path = folder + "/people.json";
    LoadedPeople loaded = load_people(path);
    switch (loaded.outcome) {
        case PeopleFile::Loaded:
            opened.store = std::move(*loaded.store);
            if (opened.store.name.empty()) opened.store.name = clean_text(name);
            return opened;
        case PeopleFile::Unavailable:
            KVEL_ERROR("people", "people.json could not be read; this run keeps what it learns in memory only");
            opened.saving = false;
            opened.store = new_store(clean_text(name));
            return opened;
        case PeopleFile::Broken:
            // Only a file moved out of the way may be replaced.
            if (!set_aside_broken_people(path, now_seconds())) opened.saving = false;
            break;
        case PeopleFile::Missing:
            break;
    }
    opened.store = new_store(clean_text(name));
    if (opened.saving && !save_people(path, opened.store)) KVEL_WARN("people", "what is known of people not kept");
    return opened;
}

}  // namespace tolvenbridge
