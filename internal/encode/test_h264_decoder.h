// libavcodec's H.264 decoder for the encoder tests: one picture out per
// access unit in, as a low-latency decoder must give.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace encode {

struct TestDecoder {
  TestDecoder() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    ctx = avcodec_alloc_context3(codec);
    avcodec_open2(ctx, codec, nullptr);
    frame = av_frame_alloc();
    packet = av_packet_alloc();
  }
  ~TestDecoder() {
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
  }
  TestDecoder(const TestDecoder&) = delete;
  TestDecoder& operator=(const TestDecoder&) = delete;

  // True when the unit gave a picture; it is then in `frame`.
  bool decode(const uint8_t* data, size_t len) {
    av_new_packet(packet, int(len));
    memcpy(packet->data, data, len);
    const int sent = avcodec_send_packet(ctx, packet);
    av_packet_unref(packet);
    return sent == 0 && avcodec_receive_frame(ctx, frame) == 0;
  }
  bool decode(const std::vector<uint8_t>& au) { return decode(au.data(), au.size()); }

  AVCodecContext* ctx;
  AVFrame* frame;
  AVPacket* packet;
};

}  // namespace encode
