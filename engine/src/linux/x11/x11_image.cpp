#include "engine/src/linux/x11/x11_image.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <X11/Xutil.h>

namespace tolvenbridge::x11 {

bool ShmImage::make(Visual* visual, int depth, uint32_t width, uint32_t height) {
    release();
    Display* display = connection_.display();
    image_ = XShmCreateImage(display, visual, static_cast<unsigned>(depth), ZPixmap, nullptr, &segment_, width, height);
    if (image_ == nullptr) return false;
    if (image_->bits_per_pixel != 32) {
        release();
        return false;
    }
    const size_t bytes = static_cast<size_t>(image_->bytes_per_line) * height;
    segment_.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (segment_.shmid < 0) {
        release();
        return false;
    }
    segment_.shmaddr = image_->data = static_cast<char*>(shmat(segment_.shmid, nullptr, 0));
    segment_.readOnly = False;
    const bool attached = segment_.shmaddr != reinterpret_cast<char*>(-1) && XShmAttach(display, &segment_) &&
                          connection_.sync_errors() == 0;
    // Marked for removal at once: the segment goes with the last detach,
    // even when this process dies.
    shmctl(segment_.shmid, IPC_RMID, nullptr);
    if (!attached) {
        if (segment_.shmaddr == reinterpret_cast<char*>(-1)) segment_.shmaddr = image_->data = nullptr;
        release();
        return false;
    }
    depth_ = depth;
    return true;
}

void ShmImage::release() {
    if (image_ == nullptr) return;
    Display* display = connection_.display();
    if (segment_.shmaddr != nullptr) {
        if (!connection_.broken()) {
            XShmDetach(display, &segment_);
            connection_.sync_errors();
        }
        shmdt(segment_.shmaddr);
    }
    // Neither the rows nor the segment record belong to Xlib's allocator.
    image_->data = nullptr;
    image_->obdata = nullptr;
    XDestroyImage(image_);
    image_ = nullptr;
    segment_ = {};
}

bool ShmImage::read(Drawable drawable, Visual* visual, int depth, int x, int y, uint32_t width, uint32_t height) {
    if (image_ == nullptr || depth != depth_ || static_cast<uint32_t>(image_->width) != width ||
        static_cast<uint32_t>(image_->height) != height) {
        if (!make(visual, depth, width, height)) return false;
    }
    const bool read = XShmGetImage(connection_.display(), drawable, image_, x, y, AllPlanes) == True;
    return connection_.sync_errors() == 0 && read;
}

}  // namespace tolvenbridge::x11
