#pragma once

// The chat's file helpers, shared by the controller's draft and downloads
// and by ChatModel: free names in a folder, a picture's small JPEG preview
// and its data URL, a pasted picture saved, a file prepared to go with a
// message, and sizes as text. No state; any thread that owns its
// arguments.

#include "engine/src/core/result.h"
#include "engine/src/media/session_records.h"

#include <QImage>
#include <QString>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace tolvenbridge::app {

// A draft's file: the attachment that goes with the message and the file's
// absolute path beside it.
struct PreparedFile {
    ChatAttachment attachment;
    std::string path;  // UTF-8
};

// The path in folder under which a file called name replaces nothing:
// name itself, else "base (n).suffix" for the first free n.
QString unique_file_name(const QString& folder, const QString& name);

// A JPEG of at most 4096 bytes fitting 96 × 96 (smaller when it must),
// transparent parts on the chat's background; empty when none fits.
std::vector<uint8_t> image_preview(const QImage& image);

// "data:image/jpeg;base64,…", or empty for no bytes.
QString image_data_url(const std::vector<uint8_t>& bytes);

// Saves image as a PNG in a new randomly named folder inside folder, so
// two pastes in one second never meet; the path, or empty.
QString save_pasted_image(const QImage& image, const QString& folder);

// Digest, name, size and, for a picture, its dimensions and preview.
// Unavailable for anything but a readable regular file, Cancelled once
// cancel (may be null) is set, InvalidArgument for a name unsafe to store.
Result<PreparedFile> prepare_attachment(const QString& path, const std::atomic<bool>* cancel);

// The size in the default locale, one decimal, multiples of 1024.
QString size_text(uint64_t bytes);

}  // namespace tolvenbridge::app
