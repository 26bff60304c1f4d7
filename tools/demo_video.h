#pragma once

#include <string>

// Writes a 320x240 MJPG video at 15 fps: `face_seconds` of a frame cut from a
// photograph with a face, then `empty_seconds` of one without. Returns false
// when a photograph cannot be read or the video cannot be written.
bool write_demo_video(const std::string& video_path, const std::string& face_photo, const std::string& empty_photo,
                      double face_seconds, double empty_seconds);
