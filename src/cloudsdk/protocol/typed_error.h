#pragma once
// A service's typed errors as the error readers of the JSON protocols make them: an error shape
// T (its descriptor, its reply metadata RespMetadata, Code, Message, Error, StatusCode and
// RequestID) becomes an entry of the service's exception table, and a call's error is read back
// into the shape.
#include <memory>
#include <string>
#include <string_view>

#include "cloudsdk/protocol/jsonrpc.h"
#include "cloudsdk/protocol/jsonutil.h"
#include "cloudsdk/protocol/protocol.h"
#include "cloudsdk/protocol/sdkerror.h"
#include "commons/error.h"

namespace fg::cloudsdk::protocol {

// A typed error's text: "<code>: <message>", then "\n<rendering>" when a rendering of the shape
// is given. The message is the peer's, shown as errors::CutPeerText shows it; the rendering
// (Prettify, which quotes its texts) keeps its first and last bytes when it is long.
std::string TypedErrorText(std::string_view code, std::string_view message);
std::string TypedErrorText(std::string_view code, std::string_view message, std::string_view rendering);

// The exception-table entry of the error shape T.
template <class T>
jsonrpc::ExceptionType TypedExceptionType() {
  return jsonrpc::ExceptionType{
      &T::Shape(),
      [](const ResponseMetadata& meta) -> std::shared_ptr<void> {
        auto v = std::make_shared<T>();
        v->RespMetadata = meta;
        return v;
      },
      [](std::shared_ptr<void> value) -> Error {
        auto v = std::static_pointer_cast<const T>(value);
        return NewTypedError(v->Error(), v->Code(), v->Message(), v->StatusCode(), v->RequestID(),
                             BuildJSON(T::Shape(), v.get()).value_or("{}"));
      }};
}

// Reads the shape document a typed error of the code keeps into out, and the error's status and
// request id into meta; false for any other error.
bool ReadTypedError(const Error& err, std::string_view code, const ShapeInfo& shape, void* out, ResponseMetadata& meta);

}  // namespace fg::cloudsdk::protocol
