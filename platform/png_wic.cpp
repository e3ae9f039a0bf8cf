// PNG encoding on Windows: the Windows Imaging Component's PNG encoder, part of every Windows
// since Vista, into a stream in memory. COM is set up on the calling thread for the call, and
// taken down again where this call set it up.

#include <objbase.h>
#include <wincodec.h>
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "platform/png.h"

namespace platform {
namespace {

// Releases a COM interface when it goes out of scope.
template <typename T>
struct Com {
  T* p = nullptr;
  Com() = default;
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  ~Com() {
    if (p) p->Release();
  }
  T** operator&() { return &p; }
  T* operator->() const { return p; }
};

std::string Failed(const char* step, HRESULT result) {
  char text[96];
  std::snprintf(text, sizeof text, "can't make a PNG: %s failed (0x%08lx)", step,
                static_cast<unsigned long>(result));
  return text;
}

// The first failing step of a sequence of COM calls.
struct Steps {
  const char* failed = nullptr;
  HRESULT result = S_OK;
  bool Ok(const char* step, HRESULT r) {
    if (FAILED(r)) failed = step, result = r;
    return SUCCEEDED(r);
  }
};

// WIC takes no deflate level, only a filter for every row (its own choice, row by row, otherwise):
// the one that ChoosePngRows finds, for speed. An encoder that refuses the option keeps its own
// choice (the answer is always S_OK); the pixels are the same.
HRESULT AskForFilter(IPropertyBag2* options, PngRows rows) {
  PROPBAG2 option{};
  option.pstrName = const_cast<LPOLESTR>(L"FilterOption");
  VARIANT value{};
  V_VT(&value) = VT_UI1;
  V_UI1(&value) = static_cast<BYTE>(rows == PngRows::kStored ? WICPngFilterNone
                                    : rows == PngRows::kSub  ? WICPngFilterSub
                                                             : WICPngFilterUp);
  options->Write(1, &option, &value);
  return S_OK;
}

EncodedPng Encode(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> pixels) {
  EncodedPng png;
  Com<IWICImagingFactory> factory;
  Com<IStream> stream;
  Com<IWICBitmapEncoder> encoder;
  Com<IWICBitmapFrameEncode> frame;
  Com<IPropertyBag2> options;
  WICPixelFormatGUID format = GUID_WICPixelFormat8bppGray;
  STATSTG stat{};
  HGLOBAL memory = nullptr;
  Steps steps;
  bool ok =
      steps.Ok("CoCreateInstance",
               CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                IID_IWICImagingFactory, reinterpret_cast<void**>(&factory))) &&
      steps.Ok("CreateStreamOnHGlobal", CreateStreamOnHGlobal(nullptr, TRUE, &stream)) &&
      steps.Ok("CreateEncoder",
               factory->CreateEncoder(GUID_ContainerFormatPng, nullptr, &encoder)) &&
      steps.Ok("Initialize", encoder->Initialize(stream.p, WICBitmapEncoderNoCache)) &&
      steps.Ok("CreateNewFrame", encoder->CreateNewFrame(&frame, &options)) &&
      steps.Ok("FilterOption", AskForFilter(options.p, ChoosePngRows(width, height, pixels))) &&
      steps.Ok("Initialize", frame->Initialize(options.p)) &&
      steps.Ok("SetSize", frame->SetSize(width, height)) &&
      steps.Ok("SetPixelFormat", frame->SetPixelFormat(&format)) &&
      // The encoder may answer with a format it would rather take: only 8-bit gray will do.
      steps.Ok("SetPixelFormat",
               IsEqualGUID(format, GUID_WICPixelFormat8bppGray) ? S_OK : E_NOTIMPL) &&
      steps.Ok("WritePixels", frame->WritePixels(height, width, static_cast<UINT>(pixels.size()),
                                                 const_cast<BYTE*>(pixels.data()))) &&
      steps.Ok("Commit", frame->Commit()) && steps.Ok("Commit", encoder->Commit()) &&
      steps.Ok("Stat", stream->Stat(&stat, STATFLAG_NONAME)) &&
      steps.Ok("GetHGlobalFromStream", GetHGlobalFromStream(stream.p, &memory));
  const void* bytes = ok ? GlobalLock(memory) : nullptr;
  if (ok && !bytes) steps.Ok("GlobalLock", HRESULT_FROM_WIN32(GetLastError()));
  if (!bytes) {
    png.error = Failed(steps.failed, steps.result);
    return png;
  }
  auto* start = static_cast<const std::uint8_t*>(bytes);
  png.bytes.assign(start, start + stat.cbSize.QuadPart);
  GlobalUnlock(memory);
  return png;
}

}  // namespace

EncodedPng EncodeGrayPng(std::uint32_t width, std::uint32_t height,
                         std::span<const std::uint8_t> pixels) {
  // A thread that has COM in another apartment already keeps it; WIC works in either.
  HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  EncodedPng png = Encode(width, height, pixels);
  if (SUCCEEDED(init)) CoUninitialize();
  return png;
}

}  // namespace platform
