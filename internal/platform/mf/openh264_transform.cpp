/*
 * Wraps the openh264 encoder as a synchronous Media Foundation transform that turns NV12 pictures
 * into H.264 Baseline. The output type must be set first, then the input type, which creates and
 * starts the encoder. `ProcessInput` encodes its picture at once and leaves the result in a single
 * slot, and `ProcessOutput` has to empty that slot before another picture is accepted. Settings
 * arrive through `ICodecAPI` under the same mutex; some are fixed once the encoder runs, others
 * take effect at the next picture.
 */
#include "internal/platform/mf/openh264_transform.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace platform::mf {

// `pairs` counts UV pairs, not bytes: twice that many bytes are read and `pairs` bytes go to each
// plane. For 33 pairs the vector loop handles 0 to 31 and the scalar loop the last one; without
// SSE2 the scalar loop does them all.
void SplitChroma(const uint8_t* uv, size_t pairs, uint8_t* u, uint8_t* v) {
  size_t i = 0;
#if defined(__SSE2__)
  // 16 pairs at a time: the even bytes masked, the odd ones shifted down,
  // both packed back to bytes.
  const __m128i low = _mm_set1_epi16(0x00FF);
  for (; i + 16 <= pairs; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(uv + 2 * i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(uv + 2 * i + 16));
    // Bytes 0x12 0x34 load as the word 0x3412; the mask leaves 0x12 for U and the shift leaves
    // 0x34 for V. Packing saturates, but both results are at most 255, so no value changes.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(u + i),
                     _mm_packus_epi16(_mm_and_si128(a, low), _mm_and_si128(b, low)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(v + i),
                     _mm_packus_epi16(_mm_srli_epi16(a, 8), _mm_srli_epi16(b, 8)));
  }
#endif
  for (; i < pairs; ++i) {
    u[i] = uv[2 * i];
    v[i] = uv[2 * i + 1];
  }
}

// 1280x720 is 921,600 pixels and gets one thread; 1920x1080 is 2,073,600 and gets up to four. The
// clamp also turns a processor count of 0 into 1.
int OpenH264Threads(int width, int height, int processors) {
  if (int64_t(width) * height < 1'000'000) return 1;
  return std::clamp(processors, 1, 4);
}

// Builds the settings for an encoder that is created but not yet initialised. `qp` is the fixed
// quantiser when `quality` turns rate control off; otherwise `bitrate` steers the encoder.
SEncParamExt OpenH264Params(ISVCEncoder* enc, int width, int height, int framerate, int bitrate,
                            int level, bool quality, int qp) {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  const int threads = OpenH264Threads(width, height, int(info.dwNumberOfProcessors));
  SEncParamExt p;
  // Must come before the assignments below, which replace chosen defaults and leave the rest.
  enc->GetDefaultParams(&p);
  // Screen-content mode makes an IDR of every picture whose content moves.
  p.iUsageType = CAMERA_VIDEO_REAL_TIME;
  p.iPicWidth = width;
  p.iPicHeight = height;
  p.fMaxFrameRate = float(framerate);
  p.iTargetBitrate = bitrate;
  p.iMaxBitrate = UNSPECIFIED_BIT_RATE;
  p.iRCMode = quality ? RC_OFF_MODE : RC_BITRATE_MODE;
  p.uiIntraPeriod = 0;  // IDR pictures only when asked for
  p.iSpatialLayerNum = 1;
  p.iTemporalLayerNum = 1;
  p.bEnableFrameSkip = false;
  p.bEnableSceneChangeDetect = false;  // IDR pictures only when asked for
  // One thread encodes 3840x2160 at about 3 pictures a second; a slice per
  // thread lets each encode its own rows.
  p.iMultipleThreadIdc = threads;
  // Parameter set ids stay the same from one IDR to the next, in keeping with the header that
  // `startEncoder` stores once on the output type.
  p.eSpsPpsIdStrategy = CONSTANT_ID;
  // Selects CAVLC, as Baseline has no CABAC.
  p.iEntropyCodingModeFlag = 0;
  p.iNumRefFrame = 1;
  // The sole spatial layer repeats the picture's size, rate and bitrate.
  SSpatialLayerConfig& l = p.sSpatialLayers[0];
  l.iVideoWidth = width;
  l.iVideoHeight = height;
  l.fFrameRate = float(framerate);
  l.iSpatialBitrate = bitrate;
  l.iMaxSpatialBitrate = UNSPECIFIED_BIT_RATE;
  l.uiProfileIdc = PRO_BASELINE;
  l.uiLevelIdc = ELevelIdc(level);
  l.iDLayerQp = qp;
  if (threads > 1) {
    l.sSliceArgument.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
    l.sSliceArgument.uiSliceNum = unsigned(threads);
  } else {
    l.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
  }
  return p;
}

namespace {

// `t` and `c` are two interfaces of one object, so the reference taken through `t` covers either
// answer. `IID_IUnknown` always gets the `t` pointer, because COM identifies an object by
// comparing that pointer.
HRESULT answerTransform(IMFTransform* t, ICodecAPI* c, const IID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (iid == IID_IUnknown || iid == IID_IMFTransform) {
    *out = t;
  } else if (iid == IID_ICodecAPI) {
    *out = c;
  } else {
    return E_NOINTERFACE;
  }
  t->AddRef();
  return S_OK;
}

// One encoded picture waiting for `ProcessOutput`, with the time and duration of the sample it
// came from.
struct Encoded {
  std::vector<BYTE> bytes;
  LONGLONG time = 0, duration = 0;
  bool idr = false;
};

// Moves one way through three states: no types, `output_` set, then `enc_` set. `enc_` is never
// cleared before destruction, so a different format needs a new transform.
class OpenH264Transform final : public IMFTransform, public ICodecAPI {
 public:
  OpenH264Transform() : attrs_(ComPtr<IMFAttributes>::Attach(NewAttributes())) {}

  HRESULT QueryInterface(const IID& iid, void** out) override {
    return answerTransform(this, this, iid, out);
  }
  ULONG AddRef() override { return refs_.add(); }
  // `left` is a local, so it can still be returned after the object is deleted.
  ULONG Release() override {
    ULONG left;
    if (refs_.release(&left)) delete this;
    return left;
  }

  // `attrs_` is const and set in the constructor, so the pointer is read without `mu_`. The caller
  // receives its own reference.
  HRESULT GetAttributes(IMFAttributes** a) override {
    if (!a) return E_POINTER;
    *a = ComPtr<IMFAttributes>(attrs_).detach();
    return S_OK;
  }

  // 1920x1080 gives 6,224,896 bytes, twice the raw NV12 picture plus 4096. Zero flags tell the
  // caller to bring its own output sample.
  HRESULT GetOutputStreamInfo(DWORD stream, MFT_OUTPUT_STREAM_INFO* info) override {
    std::lock_guard lock(mu_);
    if (stream != 0) return E_INVALIDARG;
    if (!output_) return MF_E_TRANSFORM_TYPE_NOT_SET;
    // Room for an IDR of noise at the lowest QP.
    *info = {.dwFlags = 0, .cbSize = DWORD(width_ * height_ * 3 + 4096), .cbAlignment = 0};
    return S_OK;
  }

  HRESULT GetOutputAvailableType(DWORD stream, DWORD index, IMFMediaType** type) override {
    std::lock_guard lock(mu_);
    if (stream != 0) return E_INVALIDARG;
    if (index != 0 || !output_) return MF_E_NO_MORE_TYPES;
    *type = ComPtr<IMFMediaType>(output_).detach();
    return S_OK;
  }

  // Hands out `output_` itself, not a copy, so the sequence header shows on it once `SetInputType`
  // has started the encoder.
  HRESULT GetOutputCurrentType(DWORD stream, IMFMediaType** type) override {
    std::lock_guard lock(mu_);
    if (stream != 0) return E_INVALIDARG;
    if (!output_) return MF_E_TRANSFORM_TYPE_NOT_SET;
    *type = ComPtr<IMFMediaType>(output_).detach();
    return S_OK;
  }

  // Every check comes before the first member is changed, so a refused type leaves the earlier
  // settings as they were.
  HRESULT SetOutputType(DWORD stream, IMFMediaType* type, DWORD) override {
    std::lock_guard lock(mu_);
    if (stream != 0) return E_INVALIDARG;
    if (!type) return E_POINTER;
    if (enc_) return MF_E_NOTACCEPTING;  // no format change while streaming
    GUID major, sub;
    UINT64 size = 0, rate = 0;
    if (FAILED(type->GetGUID(MF_MT_MAJOR_TYPE, &major)) || major != MFMediaType_Video ||
        FAILED(type->GetGUID(MF_MT_SUBTYPE, &sub)) || sub != MFVideoFormat_H264 ||
        FAILED(type->GetUINT64(MF_MT_FRAME_SIZE, &size)) ||
        FAILED(type->GetUINT64(MF_MT_FRAME_RATE, &rate))) {
      return MF_E_INVALIDMEDIATYPE;
    }
    // Media Foundation packs two 32-bit values in one: width or numerator in the high half, height
    // or denominator in the low half.
    const UINT32 w = UINT32(size >> 32), h = UINT32(size);
    const UINT32 num = UINT32(rate >> 32), den = UINT32(rate);
    // Sides must be even because chroma has half the resolution each way. A zero denominator would
    // break the division below.
    if (w < 16 || h < 16 || w % 2 || h % 2 || w > 16384 || h > 16384 || num == 0 || den == 0) {
      return MF_E_INVALIDMEDIATYPE;
    }
    // These attributes are optional: a failed read leaves the default.
    UINT32 profile = eAVEncH264VProfile_Base, level = 0, bitrate = 0;
    type->GetUINT32(MF_MT_MPEG2_PROFILE, &profile);
    type->GetUINT32(MF_MT_MPEG2_LEVEL, &level);
    type->GetUINT32(MF_MT_AVG_BITRATE, &bitrate);
    // Baseline only: High and the separate Constrained Baseline id are refused.
    if (profile != eAVEncH264VProfile_Base) return MF_E_INVALIDMEDIATYPE;
    if (!knownLevel(level)) return MF_E_INVALIDMEDIATYPE;
    width_ = int(w);
    height_ = int(h);
    // Whole frames only: 30000/1001 becomes 29, and 1/2 becomes 0 and is raised to 1, since
    // `encode` divides by this value.
    framerate_ = std::max<int>(1, int(num / den));
    level_ = int(level);
    // With no bitrate in the type, the earlier one stays, be it the default or one given through
    // `SetValue`.
    if (bitrate) bitrate_ = std::min<UINT32>(bitrate, INT32_MAX);
    // A fresh type holds just the accepted attributes, so later changes to the caller's object do
    // not reach it.
    output_ = ComPtr<IMFMediaType>::Attach(NewMediaType());
    for (const GUID& k : {MF_MT_FRAME_SIZE, MF_MT_FRAME_RATE}) {
      UINT64 v;
      if (SUCCEEDED(type->GetUINT64(k, &v))) output_->SetUINT64(k, v);
    }
    output_->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    output_->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_H264);
    output_->SetUINT32(MF_MT_MPEG2_PROFILE, eAVEncH264VProfile_Base);
    if (level) output_->SetUINT32(MF_MT_MPEG2_LEVEL, level);
    return S_OK;
  }

  // Needs the output type first, since the input size must equal it exactly. If the encoder fails
  // to start, `enc_` stays null and the call can be repeated.
  HRESULT SetInputType(DWORD stream, IMFMediaType* type, DWORD) override {
    std::lock_guard lock(mu_);
    if (stream != 0) return E_INVALIDARG;
    if (!type) return E_POINTER;
    if (!output_) return MF_E_TRANSFORM_TYPE_NOT_SET;
    if (enc_) return MF_E_NOTACCEPTING;
    GUID sub;
    UINT64 size = 0;
    if (FAILED(type->GetGUID(MF_MT_SUBTYPE, &sub)) || sub != MFVideoFormat_NV12 ||
        FAILED(type->GetUINT64(MF_MT_FRAME_SIZE, &size)) ||
        size != (UINT64(width_) << 32 | UINT64(height_))) {
      return MF_E_INVALIDMEDIATYPE;
    }
    if (HRESULT h = startEncoder(); FAILED(h)) return h;
    return S_OK;
  }

  HRESULT ProcessMessage(MFT_MESSAGE_TYPE message, ULONG_PTR) override {
    std::lock_guard lock(mu_);
    switch (message) {
      // Discards the undelivered picture, though the encoder has already counted it and may refer
      // to it.
      case MFT_MESSAGE_COMMAND_FLUSH: pending_.reset(); return S_OK;
      case MFT_MESSAGE_NOTIFY_BEGIN_STREAMING:
      case MFT_MESSAGE_NOTIFY_START_OF_STREAM:
        return enc_ ? S_OK : MF_E_TRANSFORM_TYPE_NOT_SET;
      // Draining needs no work: each picture is fully encoded inside `ProcessInput`, so none is
      // held back.
      default: return S_OK;
    }
  }

  HRESULT ProcessInput(DWORD stream, IMFSample* sample, DWORD) override {
    std::lock_guard lock(mu_);
    if (stream != 0) return E_INVALIDARG;
    if (!sample) return E_POINTER;
    if (!enc_) return MF_E_TRANSFORM_TYPE_NOT_SET;
    // The slot holds one picture; overwriting it would lose output that later pictures may refer
    // to.
    if (pending_) return MF_E_NOTACCEPTING;
    ComPtr<IMFMediaBuffer> buf;
    if (HRESULT h = sample->ConvertToContiguousBuffer(buf.put()); FAILED(h)) return h;
    BYTE* data = nullptr;
    DWORD max = 0, len = 0;
    if (HRESULT h = buf->Lock(&data, &max, &len); FAILED(h)) return h;
    const size_t ySize = size_t(width_) * size_t(height_);
    // Luma plus half as much chroma: 3,110,400 bytes for 1920x1080. Extra bytes at the end are
    // accepted and ignored.
    HRESULT result = len < ySize * 3 / 2 || len > max ? E_INVALIDARG : S_OK;
    // The buffer stays locked during the call because the encoder reads the luma straight from it.
    if (SUCCEEDED(result)) result = encode(data);
    buf->Unlock();
    if (FAILED(result)) return result;
    // `pending_` is engaged here because `encode` fills it whenever it succeeds.
    sample->GetSampleTime(&pending_->time);
    sample->GetSampleDuration(&pending_->duration);
    return S_OK;
  }

  HRESULT ProcessOutput(DWORD, DWORD count, MFT_OUTPUT_DATA_BUFFER* out, DWORD* status) override {
    std::lock_guard lock(mu_);
    if (!out || !status || count != 1) return E_INVALIDARG;
    *status = 0;
    if (!pending_) return MF_E_TRANSFORM_NEED_MORE_INPUT;
    IMFSample* sample = out[0].pSample;
    if (!sample) return E_INVALIDARG;  // this transform does not provide samples
    ComPtr<IMFMediaBuffer> buf;
    if (HRESULT h = sample->GetBufferByIndex(0, buf.put()); FAILED(h)) return h;
    BYTE* data = nullptr;
    DWORD max = 0;
    if (HRESULT h = buf->Lock(&data, &max, nullptr); FAILED(h)) return h;
    // `pending_` is kept on this path, so the caller can come back with a larger buffer and lose
    // nothing.
    if (pending_->bytes.size() > max) {
      buf->Unlock();
      return MF_E_BUFFERTOOSMALL;
    }
    memcpy(data, pending_->bytes.data(), pending_->bytes.size());
    buf->Unlock();
    buf->SetCurrentLength(DWORD(pending_->bytes.size()));
    sample->SetSampleTime(pending_->time);
    sample->SetSampleDuration(pending_->duration);
    sample->SetUINT32(MFSampleExtension_CleanPoint, pending_->idr ? 1 : 0);
    // Frees the slot, which lets `ProcessInput` accept the next picture.
    pending_.reset();
    return S_OK;
  }

  // ICodecAPI
  HRESULT IsSupported(const GUID* api) override {
    if (!api) return E_POINTER;
    // The same ids that `SetValue` handles; a new setting has to be added in both places.
    for (const GUID& g : {CODECAPI_AVLowLatencyMode, CODECAPI_AVEncCommonRateControlMode,
                          CODECAPI_AVEncCommonMeanBitRate, CODECAPI_AVEncMPVDefaultBPictureCount,
                          CODECAPI_AVEncMPVGOPSize, CODECAPI_AVEncVideoEncodeQP,
                          CODECAPI_AVEncVideoForceKeyFrame}) {
      if (*api == g) return S_OK;
    }
    return E_NOTIMPL;
  }
  HRESULT GetValue(const GUID*, VARIANT*) override { return E_NOTIMPL; }
  HRESULT SetValue(const GUID* api, VARIANT* v) override {
    if (!api || !v) return E_POINTER;
    std::lock_guard lock(mu_);
    const GUID& g = *api;
    // Either value is accepted and nothing is stored, as each picture comes out before the next
    // goes in.
    if (g == CODECAPI_AVLowLatencyMode) return v->vt == VT_BOOL ? S_OK : E_INVALIDARG;
    if (g == CODECAPI_AVEncCommonRateControlMode) {
      if (v->vt != VT_UI4) return E_INVALIDARG;
      if (enc_) return MF_E_NOTACCEPTING;
      if (v->ulVal != eAVEncCommonRateControlMode_Quality &&
          v->ulVal != eAVEncCommonRateControlMode_CBR) {
        return E_INVALIDARG;
      }
      quality_ = v->ulVal == eAVEncCommonRateControlMode_Quality;
      return S_OK;
    }
    if (g == CODECAPI_AVEncCommonMeanBitRate) {
      if (v->vt != VT_UI4 || v->ulVal == 0) return E_INVALIDARG;
      bitrate_ = int(std::min<UINT32>(v->ulVal, INT32_MAX));
      // Before the start the stored value is enough, as `startEncoder` reads it. In quality mode
      // rate control is off, so a running encoder needs no update.
      if (!enc_ || quality_) return S_OK;
      SBitrateInfo info{.iLayer = SPATIAL_LAYER_ALL, .iBitrate = bitrate_};
      return enc_->SetOption(ENCODER_OPTION_BITRATE, &info) == 0 ? S_OK : E_INVALIDARG;
    }
    if (g == CODECAPI_AVEncMPVDefaultBPictureCount) {
      return v->vt == VT_UI4 && v->ulVal == 0 ? S_OK : E_INVALIDARG;
    }
    if (g == CODECAPI_AVEncMPVGOPSize) {
      if (v->vt != VT_UI4) return E_INVALIDARG;
      if (enc_) return MF_E_NOTACCEPTING;
      // The largest value asks for an endless group, which openh264 expresses as an intra period
      // of 0.
      gop_ = v->ulVal == UINT32_MAX ? 0 : v->ulVal;
      return S_OK;
    }
    if (g == CODECAPI_AVEncVideoEncodeQP) {
      // The range starts at 1 because 0 in `qp_` means that none was set.
      if (v->vt != VT_UI8 || v->ullVal < 1 || v->ullVal > 51) return E_INVALIDARG;
      qp_ = int(v->ullVal);
      return S_OK;
    }
    if (g == CODECAPI_AVEncVideoForceKeyFrame) {
      if (v->vt != VT_UI4) return E_INVALIDARG;
      // Stays set until the next `encode`, so several requests before one picture yield a single
      // IDR.
      forceIDR_ = v->ulVal != 0;
      return S_OK;
    }
    return E_NOTIMPL;  // CABAC among others: not in Baseline
  }

 private:
  // Private, so the object can go away only through `Release`. The encoder is uninitialised before
  // it is destroyed.
  ~OpenH264Transform() {
    if (enc_) {
      enc_->Uninitialize();
      WelsDestroySVCEncoder(enc_);
    }
    DropKeptBuffers();  // an idle agent keeps no picture-sized storage
  }

  static bool knownLevel(UINT32 l) {
    switch (l) {
      // 0 stands for a type that names no level.
      case 0: case 9: case 10: case 11: case 12: case 13: case 20: case 21: case 22: case 30:
      case 31: case 32: case 40: case 41: case 42: case 50: case 51: case 52:
        return true;
      default: return false;
    }
  }

  // Called with mu_ held once both types are set.
  HRESULT startEncoder() {
    ISVCEncoder* enc = nullptr;
    if (WelsCreateSVCEncoder(&enc) != 0 || !enc) return E_OUTOFMEMORY;
    int quiet = WELS_LOG_QUIET;
    enc->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
    // Records the QP the encoder starts with, so `encode` can tell when a later setting differs.
    appliedQP_ = qp_ ? qp_ : 26;
    params_ = OpenH264Params(enc, width_, height_, framerate_, bitrate_, level_, quality_, appliedQP_);
    // Replaces the 0 from `OpenH264Params` with the group length requested through `SetValue`.
    params_.uiIntraPeriod = gop_;
    if (enc->InitializeExt(&params_) != 0) {
      WelsDestroySVCEncoder(enc);
      return MF_E_INVALIDMEDIATYPE;
    }
    int format = videoFormatI420;
    enc->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
    // Stored only after initialisation succeeded, because a non-null `enc_` means ready to encode
    // everywhere else.
    enc_ = enc;
    SFrameBSInfo info{};
    if (enc_->EncodeParameterSets(&info) == 0) {
      std::vector<BYTE> header = collect(info);
      if (!header.empty()) {
        output_->SetBlob(MF_MT_MPEG_SEQUENCE_HEADER, header.data(), UINT32(header.size()));
      }
    }
    // Room for both chroma planes: 1,036,800 bytes at 1920x1080, 518,400 for each.
    planes_.resize(size_t(width_) * size_t(height_) / 2);
    return S_OK;
  }

  // Joins the NAL units of all layers in order. Within a layer they lie back to back, so lengths
  // of 10 and 20 mean 30 bytes from `pBsBuf`. The copy is needed because that memory belongs to
  // the encoder, which reuses it.
  static std::vector<BYTE> collect(const SFrameBSInfo& info) {
    std::vector<BYTE> out;
    for (int l = 0; l < info.iLayerNum; ++l) {
      const SLayerBSInfo& layer = info.sLayerInfo[l];
      size_t n = 0;
      for (int i = 0; i < layer.iNalCount; ++i) n += size_t(layer.pNalLengthInByte[i]);
      out.insert(out.end(), layer.pBsBuf, layer.pBsBuf + n);
    }
    return out;
  }

  // openh264 takes planar chroma: the NV12 pairs are split into U and V.
  HRESULT encode(const BYTE* nv12) {
    const size_t ySize = size_t(width_) * size_t(height_);
    const size_t cSize = ySize / 4;
    BYTE* u = planes_.data();
    BYTE* v = u + cSize;
    SplitChroma(nv12 + ySize, cSize, u, v);
    // Applies a changed QP just before the picture it is meant for. `appliedQP_` moves only on
    // success, so a refused change is tried again with the next picture.
    if (quality_ && qp_ && qp_ != appliedQP_) {
      params_.sSpatialLayers[0].iDLayerQp = qp_;
      if (enc_->SetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &params_) != 0) return E_FAIL;
      appliedQP_ = qp_;
    }
    // The first picture is an IDR anyway; openh264 would keep a request made
    // before it for the picture after.
    if (forceIDR_ && frames_ > 0) {
      enc_->ForceIntraFrame(true);
    }
    // Cleared for the first picture too, so a request made before it does not cause a second IDR.
    forceIDR_ = false;
    SSourcePicture pic{};
    pic.iColorFormat = videoFormatI420;
    pic.iPicWidth = width_;
    pic.iPicHeight = height_;
    pic.iStride[0] = width_;
    // `SplitChroma` writes the planes without padding, so a chroma row is exactly half the width.
    pic.iStride[1] = pic.iStride[2] = width_ / 2;
    pic.pData[0] = const_cast<BYTE*>(nv12);
    pic.pData[1] = u;
    pic.pData[2] = v;
    // Milliseconds from the picture count, not from the sample's time: at 30 frames a second,
    // picture 45 gets 1500. Multiplying first keeps the fraction from being lost, so picture 1
    // gets 33, not 0.
    pic.uiTimeStamp = frames_++ * 1000 / framerate_;
    SFrameBSInfo info{};
    if (enc_->EncodeFrame(&pic, &info) != cmResultSuccess) return E_FAIL;
    // Filled only after encoding succeeded, so a failed picture leaves the slot empty and input
    // open.
    pending_.emplace();
    pending_->bytes = collect(info);
    pending_->idr = info.eFrameType == videoFrameTypeIDR;
    return S_OK;
  }

  RefCount refs_;
  const ComPtr<IMFAttributes> attrs_;
  std::mutex mu_;
  // All below guarded by mu_.
  ComPtr<IMFMediaType> output_;
  // Null until `SetInputType` succeeds; its presence blocks changes of type, rate control mode and
  // group length.
  ISVCEncoder* enc_ = nullptr;
  SEncParamExt params_{};
  int width_ = 0, height_ = 0, framerate_ = 30, level_ = 0, bitrate_ = 1'000'000;
  bool quality_ = false;
  unsigned gop_ = 0;
  // `qp_` is what was asked for, 0 if nothing was; `appliedQP_` is what the encoder currently
  // uses.
  int qp_ = 0, appliedQP_ = 0;
  bool forceIDR_ = false;
  long long frames_ = 0;
  std::vector<BYTE> planes_;  // U then V of the frame being encoded
  std::optional<Encoded> pending_;
};

}  // namespace

IMFTransform* NewOpenH264Transform() { return new OpenH264Transform(); }

// Describes the encoder to the enumeration as synchronous software: callers drive it with
// `ProcessInput` and `ProcessOutput` and wait for no events.
TransformRegistration OpenH264Registration() {
  return {.clsid = CLSID_OpenH264Encoder,
          .friendlyName = kOpenH264Name,
          .hardware = false,
          .async = false,
          .create = NewOpenH264Transform};
}

}  // namespace platform::mf
