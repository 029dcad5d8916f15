// What the stand-in openh264 library does, set by the test through its
// exported fakeOpenH264State (see fake_openh264.cpp).
#pragma once

extern "C" {

struct FakeOpenH264 {
  int createResult;  // WelsCreateSVCEncoder's result
  int initResult;    // InitializeExt's result
  int encodeResult;  // EncodeFrame's result
  bool nothing;      // EncodeFrame gives no layer, as for a skipped picture
  int live;          // encoders created and not yet destroyed
  int forced;        // ForceIntraFrame calls
};

}  // extern "C"
