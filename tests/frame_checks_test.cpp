// What an image's or a camera frame's bytes declare, read before anything is
// decoded, and which frames a camera's capture hands on to be scored.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <deque>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "child_process.h"
#include "presence/camera_frames.h"
#include "presence/image_header.h"
#include "temp_dir.h"

namespace {

using presence::CameraFrames;
using presence::FrameEncoding;
using presence::ImageKind;
using Bytes = std::vector<unsigned char>;

// Each channel is a ramp of its own that wraps at 256 (x = 37 gives 259, stored as 3), so swapped
// channels or sides show up in a comparison. Nothing is random: two calls with the same sides give
// equal pixels, which the BGR conversion test relies on. cv::Mat takes rows first, hence height
// before width.
cv::Mat picture(int width, int height) {
  cv::Mat image(height, width, CV_8UC3);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      image.at<cv::Vec3b>(y, x) =
          cv::Vec3b(static_cast<uchar>(x * 7), static_cast<uchar>(y * 11), static_cast<uchar>((x + y) * 3));
  return image;
}

// `options` goes to imencode as flag and value pairs, such as {IMWRITE_JPEG_PROGRESSIVE, 1}.
Bytes encoded(const std::string& extension, const cv::Mat& image, const std::vector<int>& options = {}) {
  Bytes bytes;
  EXPECT_TRUE(cv::imencode(extension, image, bytes, options));
  return bytes;
}

Bytes jpeg(int width, int height, const std::vector<int>& options = {}) {
  return encoded(".jpg", picture(width, height), options);
}

// Where the first segment with this marker starts (its FF), walking the segments by their lengths.
size_t segment_at(const Bytes& bytes, int marker) {
  // Past the two bytes of the start-of-image marker, which has no length field.
  size_t at = 2;
  // Four bytes must be left: the marker's two and the two of its length. The walk holds up to the
  // first scan header; the entropy-coded data behind it is covered by no length.
  while (at + 4 <= bytes.size() && bytes[at] == 0xFF) {
    if (bytes[at + 1] == marker) return at;
    // A segment's length counts its own two bytes but not the marker's, so a frame header of
    // length 17 takes 19 bytes.
    at += 2 + (bytes[at + 2] << 8 | bytes[at + 3]);
  }
  // The failure is recorded without ending the test. The caller still gets an offset, that of the
  // first segment, and goes on with it.
  ADD_FAILURE() << "no marker " << marker;
  return 2;
}

// Half open: the byte at `to` is left out, so slice(plain, 0, sos) ends just before the scan
// header.
Bytes slice(const Bytes& bytes, size_t from, size_t to) {
  return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.begin() + static_cast<std::ptrdiff_t>(to));
}

// Takes its bytes by value, so the caller's image stays as it was and offsets measured in it hold
// for the next case. In the result, everything from `at` on has moved by more.size().
Bytes inserted(Bytes bytes, size_t at, const Bytes& more) {
  bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), more.begin(), more.end());
  return bytes;
}

// The frame header's sides changed in place.
Bytes declaring(Bytes bytes, int width, int height, int marker = 0xC0) {
  // From the FF on: two bytes of marker, two of length, one of precision, then height before
  // width, high byte first. 16384 is written as 40 00. The length and the coded data stay as they
  // were, so offsets found earlier still hold and the file stays small whatever it declares.
  const size_t sof = segment_at(bytes, marker);
  bytes[sof + 5] = static_cast<unsigned char>(height >> 8);
  bytes[sof + 6] = static_cast<unsigned char>(height);
  bytes[sof + 7] = static_cast<unsigned char>(width >> 8);
  bytes[sof + 8] = static_cast<unsigned char>(width);
  return bytes;
}

// A frame header segment (SOF0) of three components declaring width × height.
Bytes frame_header(int width, int height, int marker = 0xC0) {
  // The length 0x11 is 17: 8 fixed bytes and 3 for each of the three components. With the marker
  // the segment is 19 bytes. The sides have 16 bits each, so larger values would lose their high
  // bits.
  return {0xFF,
          static_cast<unsigned char>(marker),
          0x00,
          0x11,
          0x08,
          static_cast<unsigned char>(height >> 8),
          static_cast<unsigned char>(height),
          static_cast<unsigned char>(width >> 8),
          static_cast<unsigned char>(width),
          0x03,
          0x01,
          0x22,
          0x00,
          0x02,
          0x11,
          0x01,
          0x03,
          0x11,
          0x01};
}

// A progressive JPEG with `extra` more scans before its end: copies of its
// last scan's header with no data, which the decoder reads one by one.
Bytes with_extra_scans(Bytes bytes, int extra) {
  // Takes the image to end in its two-byte end-of-image marker, as one fresh from the encoder
  // does. The new scans must go before it, since a reader stops there.
  const size_t eoi = bytes.size() - 2;
  // Searches backwards for the last scan header. Within coded data an FF is followed by a stuffed
  // zero or a restart marker, so an FF DA met on the way is a real header.
  size_t sos = eoi;
  while (sos > 0 && !(bytes[sos] == 0xFF && bytes[sos + 1] == 0xDA)) --sos;
  // The marker's two bytes and the length field's value: the header alone, without the coded data
  // that follows it.
  const size_t length = 2 + (bytes[sos + 2] << 8 | bytes[sos + 3]);
  const Bytes scan(bytes.begin() + static_cast<std::ptrdiff_t>(sos),
                   bytes.begin() + static_cast<std::ptrdiff_t>(sos + length));
  // Gathered first and inserted once, so the image's tail moves a single time. The encoder's
  // progressive file has 10 scans, so 4000 more make 4010.
  Bytes scans;
  for (int i = 0; i < extra; ++i) scans.insert(scans.end(), scan.begin(), scan.end());
  return inserted(bytes, eoi, scans);
}

// An APP1 segment with an Exif orientation: 6 turns the picture a quarter round.
Bytes exif_orientation(int orientation) {
  // 36 bytes: the marker and a length of 0x22, or 34. After the Exif tag comes a big-endian TIFF
  // header whose directory, at offset 8, holds one entry: tag 0x0112, a 16-bit value, count 1. The
  // value fills the first half of its four-byte field, so the orientation is followed by two zero
  // bytes, then by the zero offset that ends the directory list.
  return {0xFF, 0xE1, 0x00, 0x22, 'E', 'x', 'i', 'f', 0, 0,
          'M',  'M',  0,    0x2A, 0,   0,   0,   8,   0, 1,
          0x01, 0x12, 0,    3,    0,   0,   0,   1,   0, static_cast<unsigned char>(orientation),
          0,    0,    0,    0,    0,   0};
}

Bytes bmp_core_header(int width, int height) {  // the 12-byte header of OS/2, 24 bits a pixel
  // The 14-byte file header, whose last field puts the pixels at offset 26 (14 + 12), then the
  // info header's own size, 12. No pixels are ever added: the file is these 26 bytes with the
  // sides filled in.
  Bytes bytes = {'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 26, 0, 0, 0, 12, 0, 0, 0};
  // Width first, low byte first, 16 bits each: 60000 is 60 EA. Both sides used in the tests are
  // above 32767, so a reader that took them as signed would get negative numbers.
  for (int side : {width, height}) {
    bytes.push_back(static_cast<unsigned char>(side));
    bytes.push_back(static_cast<unsigned char>(side >> 8));
  }
  const unsigned char planes_and_bits[] = {1, 0, 24, 0};
  bytes.insert(bytes.end(), std::begin(planes_and_bits), std::end(planes_and_bits));
  return bytes;
}

// In a BMP with the usual info header, offset 14 holds that header's size, 18 the width and 22 the
// height. A negative height says that the rows run from the top.
Bytes with_le32(Bytes bytes, size_t at, int32_t value) {
  // The cast to unsigned comes before the shift so that a negative value gives its two's
  // complement bytes: -30 becomes E2 FF FF FF.
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<unsigned char>(static_cast<uint32_t>(value) >> (8 * i));
  return bytes;
}

// In a PNG the width is at 16 and the height at 20, behind the 8-byte signature and the IHDR
// chunk's length and name. The chunk's checksum is not computed again, so a file changed here no
// longer matches it.
Bytes with_be32(Bytes bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<unsigned char>(value >> (8 * (3 - i)));
  return bytes;
}

const Bytes kGarbage = {0x00, 0x11, 0x22, 0xFF, 0x00, 0x33};  // FF 00: a stuffed zero, no marker

// Each case as the decoder reads it; where the decoder can be run on it (the
// size within the budget), the decoded image has the size the header read
// gave, or the decoder refuses it as the reader did.
TEST(ImageHeader, IsReadAsTheDecoderReadsIt) {
  const Bytes plain = jpeg(64, 48);
  // Offsets into `plain`. They serve each case below because every change is made to a copy, and
  // `declaring` alters bytes without moving any.
  const size_t dqt = segment_at(plain, 0xDB), sof = segment_at(plain, 0xC0), sos = segment_at(plain, 0xDA);
  const Bytes progressive = jpeg(64, 48, {cv::IMWRITE_JPEG_PROGRESSIVE, 1});
  const Bytes fake_frame = frame_header(16384, 16384);
  // FF FE opens a comment segment. Its length is the 19 bytes of the hidden frame header and its
  // own two, 21, which fits the low byte.
  Bytes comment = {0xFF, 0xFE, 0x00, static_cast<unsigned char>(2 + fake_frame.size())};
  comment.insert(comment.end(), fake_frame.begin(), fake_frame.end());
  // JPEG allows any number of FF bytes ahead of a marker. Put before a segment's own FF, these
  // make a run of four.
  const Bytes fill = {0xFF, 0xFF, 0xFF};
  const Bytes bmp = encoded(".bmp", picture(40, 30));
  const struct {
    const char* what;
    Bytes bytes;
    ImageKind kind;
    int64_t width, height;
    // PNG and BMP count as one scan. Only the progressive JPEGs have more: 10 from the encoder,
    // 4010 with the copies added.
    int scans;
    bool decode;  // small enough to run the decoder on
  } cases[] = {
      {"baseline JPEG", plain, ImageKind::kJpeg, 64, 48, 1, true},
      {"a frame header's bytes inside a comment are no frame header", inserted(plain, dqt, comment), ImageKind::kJpeg,
       64, 48, 1, true},
      {"fill bytes before a marker", inserted(plain, sof, fill), ImageKind::kJpeg, 64, 48, 1, true},
      {"bytes and a stuffed zero between segments, passed over", inserted(plain, sof, kGarbage), ImageKind::kJpeg, 64,
       48, 1, true},
      {"the frame header after bytes between segments", inserted(declaring(plain, 16384, 16384), sof, kGarbage),
       ImageKind::kJpeg, 16384, 16384, 1, false},
      {"restart markers in the data", jpeg(64, 48, {cv::IMWRITE_JPEG_RST_INTERVAL, 1}), ImageKind::kJpeg, 64, 48, 1,
       true},
      {"bytes after the end of image", inserted(plain, plain.size(), frame_header(9000, 9000)), ImageKind::kJpeg, 64,
       48, 1, true},
      {"data cut short after the first scan began", slice(plain, 0, sos + 40), ImageKind::kJpeg, 64, 48, 1, true},
      {"progressive JPEG", progressive, ImageKind::kJpeg, 64, 48, 10, true},
      {"progressive JPEG with restart markers",
       jpeg(64, 48, {cv::IMWRITE_JPEG_PROGRESSIVE, 1, cv::IMWRITE_JPEG_RST_INTERVAL, 1}), ImageKind::kJpeg, 64, 48, 10,
       true},
      {"progressive JPEG of 4000 more scans", with_extra_scans(progressive, 4000), ImageKind::kJpeg, 64, 48, 4010,
       false},
      {"PNG", encoded(".png", picture(33, 17)), ImageKind::kPng, 33, 17, 1, true},
      {"PNG declaring 16384 x 16384", with_be32(with_be32(encoded(".png", picture(4, 4)), 16, 16384), 20, 16384),
       ImageKind::kPng, 16384, 16384, 1, false},
      {"BMP", bmp, ImageKind::kBmp, 40, 30, 1, true},
      {"BMP of rows from the top", with_le32(bmp, 22, -30), ImageKind::kBmp, 40, 30, 1, true},
      {"BMP declaring 16384 x 16384", with_le32(with_le32(bmp, 18, 16384), 22, 16384), ImageKind::kBmp, 16384, 16384, 1,
       false},
      {"BMP with the 12-byte header", bmp_core_header(60000, 50000), ImageKind::kBmp, 60000, 50000, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const presence::HeaderReading reading = presence::read_image_header(c.bytes.data(), c.bytes.size());
    // The checks below dereference the header, so a missing one must end the test here, and the
    // remaining cases are then not run.
    ASSERT_TRUE(reading.header) << reading.problem;
    EXPECT_EQ(reading.header->kind, c.kind);
    EXPECT_EQ(reading.header->width, c.width);
    EXPECT_EQ(reading.header->height, c.height);
    EXPECT_EQ(reading.header->scans, c.scans);
    if (c.decode) {
      // A refused image would come back as an empty matrix of size 0x0 and fail the comparison.
      // The JPEG cut short 40 bytes into its scan is expected at full size, since the decoder
      // fills in what is missing.
      const cv::Mat decoded = cv::imdecode(c.bytes, cv::IMREAD_COLOR);
      EXPECT_EQ(decoded.size(), cv::Size(static_cast<int>(c.width), static_cast<int>(c.height)));
    }
  }
}

// Bytes the decoder would refuse are refused before it sees them, saying why.
TEST(ImageHeader, RefusesWhatTheDecoderRefuses) {
  const Bytes plain = jpeg(64, 48);
  const size_t sof = segment_at(plain, 0xC0), sos = segment_at(plain, 0xDA);
  Bytes lossless = plain;
  // The byte after the FF is the marker code. Changing C0 to C3 alone keeps the segment's length
  // right, so the coding process is what gets refused.
  lossless[sof + 1] = 0xC3;
  Bytes zero_width = declaring(plain, 0, 48);
  // A well-formed segment, length 4 with two bytes of content: a reader that skipped whatever it
  // did not know would pass over it and accept the image.
  const Bytes unknown_marker = {0xFF, 0x02, 0x00, 0x04, 0x00, 0x00};
  const struct {
    const char* what;
    Bytes bytes;
    const char* problem;
  } cases[] = {
      {"GIF", {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0}, "not a JPEG, PNG or BMP image"},
      {"nothing", {}, "not a JPEG, PNG or BMP image"},
      {"a second start of image", inserted(plain, sof, {0xFF, 0xD8}), "a JPEG with a second start of image"},
      {"a lossless JPEG", lossless, "a JPEG of a coding process not decoded here"},
      {"a second frame header", inserted(plain, sos, frame_header(16384, 16384)), "a JPEG with a second frame header"},
      {"zero width", zero_width, "a JPEG whose frame header the decoder refuses"},
      {"an unknown marker", inserted(plain, sof, unknown_marker), "a JPEG with a marker the decoder refuses"},
      {"cut short before its first scan", slice(plain, 0, sos), "a JPEG that ends before"},
      {"a scan before the frame header", inserted(plain, sof, slice(plain, sos, sos + 14)),
       "a JPEG whose scan comes before its frame header"},
      {"a BMP header of 20 bytes", with_le32(encoded(".bmp", picture(4, 4)), 14, 20),
       "a BMP whose header the decoder refuses"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // In the case of no bytes, data() may be null; the size of 0 has to keep the reader from
    // looking at it.
    const presence::HeaderReading reading = presence::read_image_header(c.bytes.data(), c.bytes.size());
    EXPECT_FALSE(reading.header);
    // rfind from position 0 matches at the start or not at all, so this asks whether the problem
    // begins with the expected text. More may follow it.
    EXPECT_EQ(reading.problem.rfind(c.problem, 0), 0u) << reading.problem;
    if (!c.bytes.empty()) {
      EXPECT_TRUE(cv::imdecode(c.bytes, cv::IMREAD_COLOR).empty());
    }
  }
}

// Both limits are tried on each side. 4096 x 4096 is exactly 16777216 pixels and is taken, one
// more column is not; 10 + 90 scans make the 100 that are taken, 10 + 91 are one too many.
TEST(ImageHeader, TheCostCheckTakesThePixelBudgetAndAHundredScans) {
  const Bytes progressive = jpeg(64, 48, {cv::IMWRITE_JPEG_PROGRESSIVE, 1});
  const struct {
    Bytes bytes;
    const char* refusal;  // empty: taken
  } cases[] = {
      {declaring(jpeg(64, 48), 4096, 4096), ""},
      {declaring(jpeg(64, 48), 4097, 4096), "the image is 4097x4096 pixels, more than the 16777216"},
      {with_extra_scans(progressive, 90), ""},
      {with_extra_scans(progressive, 91), "the image is a JPEG of 101 scans, more than the 100 that are decoded"},
  };
  for (const auto& c : cases) {
    // Stays empty when nothing is thrown, which is how a taken image is told from a refused one.
    std::string refusal;
    try {
      (void)presence::checked_image_header(c.bytes.data(), c.bytes.size());
    } catch (const std::exception& e) {
      refusal = e.what();
    }
    EXPECT_EQ(refusal.rfind(c.refusal, 0), 0u) << refusal;
    // Needed beside the line above, because any text begins with an empty one: without this a
    // refusal of an image that should be taken would go unnoticed.
    EXPECT_EQ(refusal.empty(), std::string(c.refusal).empty()) << refusal;
  }
}

// A capture that hands out scripted frames, and answers property requests as
// a backend does.
class ScriptedCapture : public cv::VideoCapture {
 public:
  explicit ScriptedCapture(std::deque<cv::Mat> frames = {}, bool takes_raw = true, double fourcc = 0.0)
      : frames_(std::move(frames)), takes_raw_(takes_raw), fourcc_(fourcc) {}
  bool isOpened() const override { return true; }
  bool read(cv::OutputArray image) override {
    // The script is over: the answer of a capture that has no more frames.
    if (frames_.empty()) return false;
    // A 1 x 3 matrix of 32-bit integers, a shape no real frame in these tests has, is the signal
    // to throw. It is taken off the queue first, so the read after the failure gets the next
    // frame.
    if (frames_.front().total() == 3 && frames_.front().type() == CV_32SC1) {  // stands for a library failure
      frames_.pop_front();
      CV_Error(cv::Error::StsAssert, "a frame's size does not fit");
    }
    // A copy, so the caller's matrix does not share pixels with the script. An empty scripted
    // frame leaves the caller's matrix empty while the read still reports success.
    frames_.front().copyTo(image);
    frames_.pop_front();
    return true;
  }
  bool set(int property, double value) override {
    // Recorded before it is answered, so refused requests are in the list too, in the order they
    // came.
    requests.emplace_back(property, value);
    return property == cv::CAP_PROP_CONVERT_RGB && takes_raw_;
  }
  double get(int property) const override { return property == cv::CAP_PROP_FOURCC ? fourcc_ : 0.0; }
  std::vector<std::pair<int, double>> requests;

 private:
  std::deque<cv::Mat> frames_;
  bool takes_raw_;
  double fourcc_;
};

// Packs four letters into an integer, the first in the lowest byte, and returns it as a double
// because that is what get() reports. `code` must have at least four characters.
double fourcc(const char* code) { return cv::VideoWriter::fourcc(code[0], code[1], code[2], code[3]); }

// V4L2 hands over MJPEG and YUYV as the camera sent them and any other raw
// format converted; AVFoundation (OpenCV 4.6's cap_avfoundation_mac.mm) takes
// no CAP_PROP_CONVERT_RGB and reports no format: its frames are BGR.
TEST(FrameEncoding, IsChosenFromWhatTheCaptureAnswers) {
  // The two requests a capture can see: hand frames over raw, and convert them again. A refused
  // raw request is not followed by another; the second is expected when raw was granted but the
  // format is neither JPEG, YUYV nor BGR, or is NaN, which has no defined conversion to an
  // integer.
  const std::pair<int, double> raw_off{cv::CAP_PROP_CONVERT_RGB, 0.0}, raw_on{cv::CAP_PROP_CONVERT_RGB, 1.0};
  const struct {
    const char* what;
    bool takes_raw;
    double fourcc;
    FrameEncoding encoding;
    std::vector<std::pair<int, double>> requests;
  } cases[] = {
      {"AVFoundation", false, 0.0, FrameEncoding::kBgr, {raw_off}},
      {"V4L2 MJPG", true, fourcc("MJPG"), FrameEncoding::kJpeg, {raw_off}},
      {"V4L2 JPEG", true, fourcc("JPEG"), FrameEncoding::kJpeg, {raw_off}},
      {"V4L2 YUYV", true, fourcc("YUYV"), FrameEncoding::kYuyv, {raw_off}},
      {"V4L2 BGR3", true, fourcc("BGR3"), FrameEncoding::kBgr, {raw_off}},
      {"V4L2 YU12, converted by OpenCV", true, fourcc("YU12"), FrameEncoding::kBgr, {raw_off, raw_on}},
      {"no number for the format", true, std::nan(""), FrameEncoding::kBgr, {raw_off, raw_on}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedCapture capture({}, c.takes_raw, c.fourcc);
    EXPECT_EQ(presence::choose_frame_encoding(capture), c.encoding);
    // Compares order and number as well as values, so a superfluous request fails the case.
    EXPECT_EQ(capture.requests, c.requests);
  }
}

// One row of N bytes, the shape in which the tests hand over a compressed frame. `true` copies the
// bytes, so the matrix outlives the temporary vectors passed in.
cv::Mat bytes_frame(const Bytes& bytes) { return cv::Mat(bytes, true).reshape(1, 1); }

cv::Mat rgb_of_jpeg(const Bytes& bytes) {
  cv::Mat rgb;
  cv::cvtColor(cv::imdecode(bytes, cv::IMREAD_COLOR), rgb, cv::COLOR_BGR2RGB);
  return rgb;
}

// Every frame that cannot be scored as the announced 32 x 24 is named and
// never handed on; a good frame after them is.
TEST(CameraFrames, OnlyFramesOfTheAnnouncedSizeThatDecodeAreHandedOn) {
  const Bytes good = jpeg(32, 24);
  // Already 32 x 24, so that the case of 4000 more scans gets past the size check and is refused
  // for its scans.
  const Bytes progressive = jpeg(32, 24, {cv::IMWRITE_JPEG_PROGRESSIVE, 1});
  const size_t sos = segment_at(good, 0xDA);
  const cv::Mat yuyv(24, 32, CV_8UC2, cv::Scalar(90, 200));
  // The bad frames fail at different stages. Some are refused on shape or type, some on what their
  // header declares. The turned JPEG declares 32 x 24 and comes out of the decoder as 24 x 32, and
  // the one with a broken table has a header that reads well but does not decode.
  const struct {
    const char* what;
    FrameEncoding encoding;
    cv::Mat frame;
    const char* problem;
  } cases[] = {
      {"JPEG of another size", FrameEncoding::kJpeg, bytes_frame(jpeg(64, 48)),
       "a frame of 64x48, not the announced 32x24"},
      {"JPEG declaring 16384 x 16384", FrameEncoding::kJpeg, bytes_frame(declaring(good, 16384, 16384)),
       "a frame of 16384x16384, not the announced 32x24"},
      {"JPEG of 4000 more scans", FrameEncoding::kJpeg, bytes_frame(with_extra_scans(progressive, 4000)),
       "a frame that the image is a JPEG of 4010 scans"},
      {"JPEG cut short before its first scan", FrameEncoding::kJpeg, bytes_frame(slice(good, 0, sos)),
       "a frame that is a JPEG that ends before its first scan"},
      {"JPEG that turns itself a quarter round", FrameEncoding::kJpeg,
       bytes_frame(inserted(good, 2, exif_orientation(6))), "a frame that decodes to another size"},
      {"JPEG whose tables are broken", FrameEncoding::kJpeg,
       bytes_frame(inserted(good, segment_at(good, 0xC4), {0xFF, 0xC4, 0x00, 0x03, 0x00})),
       "a frame that does not decode"},
      {"bytes that are no image", FrameEncoding::kJpeg, bytes_frame(kGarbage),
       "a frame that is not a JPEG, PNG or BMP"},
      {"a PNG from an MJPEG camera", FrameEncoding::kJpeg, bytes_frame(encoded(".png", picture(32, 24))),
       "a frame that is not a JPEG"},
      {"pixels from an MJPEG camera", FrameEncoding::kJpeg, picture(32, 24), "a frame that is not a JPEG's bytes"},
      {"no pixels", FrameEncoding::kJpeg, cv::Mat(), "a frame without pixels"},
      {"a failure in the capture library", FrameEncoding::kJpeg, cv::Mat(1, 3, CV_32SC1),
       "a frame the capture library could not hand over"},
      {"YUYV of another size", FrameEncoding::kYuyv, cv::Mat(24, 30, CV_8UC2), "a frame of 30x24, not the announced"},
      {"BGR pixels from a YUYV camera", FrameEncoding::kYuyv, picture(32, 24), "a frame that is not YUYV"},
      {"BGR of another size", FrameEncoding::kBgr, picture(24, 32), "a frame of 24x32, not the announced 32x24"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A good frame in the same encoding, to show that the bad one before it leaves nothing behind
    // that spoils the next read.
    const cv::Mat then = c.encoding == FrameEncoding::kJpeg   ? bytes_frame(good)
                         : c.encoding == FrameEncoding::kYuyv ? yuyv
                                                              : picture(32, 24);
    ScriptedCapture capture({c.frame, then});
    CameraFrames frames(capture, c.encoding, 32, 24);
    cv::Mat rgb;
    EXPECT_EQ(frames.read(rgb), CameraFrames::Read::kUnusable);
    // The caller's matrix must stay untouched, so that a frame reported as unusable cannot be
    // scored by mistake.
    EXPECT_TRUE(rgb.empty());
    EXPECT_EQ(frames.problem().rfind(c.problem, 0), 0u) << frames.problem();
    EXPECT_EQ(frames.read(rgb), CameraFrames::Read::kFrame);
    EXPECT_EQ(rgb.size(), cv::Size(32, 24));
    // Both scripted frames are used up. The end of the capture is reported apart from an unusable
    // frame.
    EXPECT_EQ(frames.read(rgb), CameraFrames::Read::kNone);
  }
}

// What the detector gets: the same RGB bytes as OpenCV's own decoding or
// conversion would give, whichever way the camera sends its frames.
TEST(CameraFrames, GiveTheBytesOpenCvsOwnConversionGives) {
  const Bytes good = jpeg(32, 24, {cv::IMWRITE_JPEG_QUALITY, 80});
  cv::Mat yuyv(24, 32, CV_8UC2);
  // The upper bound is exclusive, so bytes run from 0 to 255. Extreme values make the conversion
  // clamp, where two ways of computing it would be likely to differ.
  cv::randu(yuyv, 0, 256);
  cv::Mat yuyv_rgb;
  cv::cvtColor(yuyv, yuyv_rgb, cv::COLOR_YUV2BGR_YUYV);  // as V4L2's capture converts, then to RGB
  cv::cvtColor(yuyv_rgb, yuyv_rgb, cv::COLOR_BGR2RGB);
  cv::Mat bgr_rgb;
  cv::cvtColor(picture(32, 24), bgr_rgb, cv::COLOR_BGR2RGB);
  const struct {
    FrameEncoding encoding;
    cv::Mat frame, rgb;
  } cases[] = {
      {FrameEncoding::kJpeg, bytes_frame(good), rgb_of_jpeg(good)},
      {FrameEncoding::kYuyv, yuyv, yuyv_rgb},
      {FrameEncoding::kBgr, picture(32, 24), bgr_rgb},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.encoding));
    ScriptedCapture capture({c.frame});
    CameraFrames frames(capture, c.encoding, 32, 24);
    cv::Mat rgb;
    ASSERT_EQ(frames.read(rgb), CameraFrames::Read::kFrame);
    // The norm below needs two matrices of the same type, so a wrong one ends the test here.
    ASSERT_EQ(rgb.type(), CV_8UC3);
    // The largest difference between any two bytes: 0 means the pictures are identical, with no
    // tolerance for rounding.
    EXPECT_EQ(cv::norm(rgb, c.rgb, cv::NORM_INF), 0.0);
  }
}

// A camera whose announced size is over the pixel budget can deliver no frame
// the detector takes: the run ends, before any frame is decoded.
TEST(CameraFrames, AnAnnouncedSizeOverThePixelBudgetEndsTheRun) {
  // The frame declares the same 4097 x 4096 that is announced, so the size comparison has nothing
  // to object to. What remains is the budget: 16781312 pixels against 16777216.
  const Bytes large = declaring(jpeg(32, 24), 4097, 4096);
  ScriptedCapture capture({bytes_frame(large)});
  CameraFrames frames(capture, FrameEncoding::kJpeg, 4097, 4096);
  cv::Mat rgb;
  EXPECT_THROW(
      {
        try {
          (void)frames.read(rgb);
        } catch (const std::exception& e) {
          // The message is checked inside, then the exception is thrown on, because EXPECT_THROW
          // sees only what leaves its block.
          EXPECT_EQ(std::string(e.what()).rfind("the image is 4097x4096 pixels, more than", 0), 0u) << e.what();
          throw;
        }
      },
      std::exception);
}

// detect_faces on files of a few hundred bytes that declare more than the
// detector takes, in each format the decoder reads and each way a header can
// hide its size: one error line each, never a decode (which would take
// gigabytes under the sanitizers' eyes).
TEST(DetectFaces, RefusesCraftedFilesBeforeDecodingThem) {
  const TempDir dir("crafted-images");
  const Bytes plain = jpeg(64, 48);
  const Bytes bmp = encoded(".bmp", picture(4, 4));
  // The names matter as well as the bytes: "bmp-named.png" holds a BMP and must be judged by its
  // content. "wide.bmp" hides its height behind a minus sign, "hidden.jpg" its frame header behind
  // bytes that belong to no segment.
  const struct {
    const char* name;
    Bytes bytes;
    const char* error;
  } cases[] = {
      {"hidden.jpg", inserted(declaring(plain, 16384, 16384), segment_at(plain, 0xC0), kGarbage),
       "the image is 16384x16384 pixels"},
      {"wide.bmp", with_le32(with_le32(bmp, 18, 16384), 22, -16384), "the image is 16384x16384 pixels"},
      {"core.bmp", bmp_core_header(60000, 50000), "the image is 60000x50000 pixels"},
      {"bmp-named.png", with_le32(with_le32(bmp, 18, 16384), 22, 16384), "the image is 16384x16384 pixels"},
      {"scans.jpg", with_extra_scans(jpeg(64, 48, {cv::IMWRITE_JPEG_PROGRESSIVE, 1}), 4000),
       "the image is a JPEG of 4010 scans, more than the 100 that are decoded"},
      {"gif.png", {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0}, "the image is not a JPEG, PNG or BMP image"},
  };
  // One run is given all the files, so a refused file must not keep the later ones from being
  // reported.
  std::vector<std::string> args = {PD_DETECT_FACES_BIN};
  for (const auto& c : cases) {
    const std::string path = dir.path() + "/" + c.name;
    // The temporary stream is closed at the end of the statement, so each file is complete on disk
    // before the child starts.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(c.bytes.data()), static_cast<std::streamsize>(c.bytes.size()));
    args.push_back(path);
  }
  ChildProcess child(args, {});
  const std::vector<std::string> lines = child.read_all_lines();
  EXPECT_EQ(child.wait().code, 1) << child.stderr_text();
  // The loop below uses the line number as an index into `cases`, so a different count must end
  // the test first. Lines are expected in the order of the arguments.
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // The expected text has no closing quote, so it has to open the error's value but may be
    // followed by more, such as the limit that was exceeded.
    EXPECT_NE(lines[i].find("\"error\": \"" + std::string(cases[i].error)), std::string::npos) << lines[i];
  }
}

}  // namespace
