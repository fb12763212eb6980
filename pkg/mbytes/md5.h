// MD5String: the MD5 digest of a text's bytes as 32 lower-case hexadecimal digits.
#pragma once

#include <string>
#include <string_view>

namespace vellicor::mbytes {

std::string MD5String(std::string_view text);

}  // namespace vellicor::mbytes
