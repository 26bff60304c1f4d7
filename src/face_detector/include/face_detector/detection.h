#pragma once

#include <vector>

// What the face detector finds in one image.
namespace face_detector {

// In whole pixels of the image given to the detector, (0,0) its top left
// corner. Each field is scaled from the network's box, truncated toward zero
// and then clamped on its own: origin_x and width to [0, image width],
// origin_y and height to [0, image height]. So a face that reaches past an
// edge keeps its origin in the image, and origin + size may pass the far edge.
struct BoundingBox {
  int origin_x = 0;
  int origin_y = 0;
  int width = 0;
  int height = 0;
};

struct Category {
  int index = 0;
  float score = 0.0f;  // in [0, 1]
};

// Normalised to the image: (0,0) top left, (1,1) bottom right; not clamped, so
// a keypoint of a face at an edge may lie outside [0, 1].
struct NormalizedKeypoint {
  float x = 0.0f;
  float y = 0.0f;
};

struct Detection {
  BoundingBox bounding_box;
  std::vector<Category> categories;           // one: the face score
  std::vector<NormalizedKeypoint> keypoints;  // right eye, left eye, nose tip, mouth, right ear, left ear
};

struct FaceDetectorResult {
  std::vector<Detection> detections;  // best score first
};

}  // namespace face_detector
