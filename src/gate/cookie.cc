#include "gate/cookie.h"

#include <libpsl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fmt/format.h>

#include <memory>

#include "log/log.h"
#include "log/quote.h"
#include "net/address.h"
#include "net/escape.h"
#include "net/url.h"

namespace captcha::gate {

std::string checksum(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

std::string pad(std::string_view data) {
  const std::size_t n = 16 - data.size() % 16;
  std::string out(data);
  out.append(n, static_cast<char>(n));
  return out;
}

std::expected<std::string, std::string> encrypt(std::string_view content, std::string_view key) {
  const EVP_CIPHER* cipher = nullptr;
  switch (key.size()) {
    case 16: cipher = EVP_aes_128_cbc(); break;
    case 24: cipher = EVP_aes_192_cbc(); break;
    case 32: cipher = EVP_aes_256_cbc(); break;
    default:
      return std::unexpected(
          fmt::format("invalid AES key size {} (want 16, 24 or 32 bytes)", key.size()));
  }
  unsigned char iv[16];
  if (RAND_bytes(iv, sizeof iv) != 1) {
    return std::unexpected("the random source failed to give an initialisation vector");
  }
  const std::string padded = pad(content);
  std::string out(reinterpret_cast<const char*>(iv), sizeof iv);
  out.resize(sizeof iv + padded.size());
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      &EVP_CIPHER_CTX_free);
  int written = 0, final_written = 0;
  auto* dst = reinterpret_cast<unsigned char*>(out.data()) + sizeof iv;
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), cipher, nullptr,
                         reinterpret_cast<const unsigned char*>(key.data()), iv) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_EncryptUpdate(ctx.get(), dst, &written,
                        reinterpret_cast<const unsigned char*>(padded.data()),
                        static_cast<int>(padded.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), dst + written, &final_written) != 1 ||
      static_cast<std::size_t>(written + final_written) != padded.size()) {
    return std::unexpected("the AES cipher failed");
  }
  return out;
}

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}  // namespace

std::string base64Encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(data[k]); };
  for (; i + 3 <= data.size(); i += 3) {
    const unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  if (const std::size_t rest = data.size() - i; rest > 0) {
    unsigned v = byte(i) << 16;
    if (rest == 2) v |= byte(i + 1) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::expected<std::string, std::string> base64Decode(std::string_view text) {
  const auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  const auto bad = [](std::size_t at) {
    return std::unexpected(fmt::format("illegal base64 data at input byte {}", at));
  };
  std::string out;
  int quad[4];
  std::size_t positions[4];
  int n = 0;
  bool ended = false;  // padding seen: only line breaks may follow
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (ended) return bad(i);
    if (c == '=') {
      // "xx==" or "xxx=" end the input.
      if (n < 2) return bad(i);
      std::size_t j = i + 1;
      while (j < text.size() && (text[j] == '\r' || text[j] == '\n')) ++j;
      if (n == 2) {
        if (j >= text.size() || text[j] != '=') return bad(j >= text.size() ? i : j);
        i = j;
      }
      const unsigned v = (quad[0] << 18) | (quad[1] << 12) | (n == 3 ? quad[2] << 6 : 0);
      out.push_back(static_cast<char>((v >> 16) & 255));
      if (n == 3) out.push_back(static_cast<char>((v >> 8) & 255));
      n = 0;
      ended = true;
      continue;
    }
    const int v = value(c);
    if (v < 0) return bad(i);
    positions[n] = i;
    quad[n++] = v;
    if (n == 4) {
      const unsigned w = (quad[0] << 18) | (quad[1] << 12) | (quad[2] << 6) | quad[3];
      out.push_back(static_cast<char>((w >> 16) & 255));
      out.push_back(static_cast<char>((w >> 8) & 255));
      out.push_back(static_cast<char>(w & 255));
      n = 0;
    }
  }
  if (n != 0) return bad(positions[0]);  // an incomplete last group
  return out;
}

namespace {

const psl_ctx_t* suffixList() {
  static const psl_ctx_t* list = [] {
    const psl_ctx_t* l = psl_latest(nullptr);
    return l ? l : psl_builtin();
  }();
  return list;
}

}  // namespace

std::optional<std::string> cookieDomain(std::string_view referer) {
  auto ref = net::parseURLRef(referer);
  if (!ref) return std::nullopt;
  std::string host = net::hostWithoutPort(ref->host);
  // Browsers compare domains in lower case; a host in capitals must not
  // make its public suffix the cookie's domain.
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // A NUL (from "%00") would cut the host short where the list reads it.
  if (host.empty() || host.front() == '.' || host.back() == '.' ||
      host.find("..") != std::string::npos || host.find('.') == std::string::npos ||
      host.find(':') != std::string::npos || host.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  const char* domain = psl_registrable_domain(suffixList(), host.c_str());
  if (domain == nullptr) return std::nullopt;
  return std::string(domain);
}

bool validCookieDomain(std::string_view d) {
  if (!d.empty() && d.front() == '.') d.remove_prefix(1);
  if (auto a = net::Address::Parse(d); a && a->Is4() && d.find(':') == std::string_view::npos) {
    return true;
  }
  if (d.empty() || d.size() > 255) return false;
  bool letter = false;
  char last = '.';
  std::size_t label = 0;
  for (char c : d) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      letter = true;
      ++label;
    } else if (c >= '0' && c <= '9') {
      ++label;
    } else if (c == '-') {
      if (last == '.') return false;
      ++label;
    } else if (c == '.') {
      if (last == '.' || last == '-') return false;
      if (label > 63) return false;
      label = 0;
    } else {
      return false;
    }
    last = c;
  }
  if (last == '-' || label > 63) return false;
  return letter;
}

namespace {

bool validCookieName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= ' ' || c >= 0x7f) return false;
    if (std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

}  // namespace

void setHumanCookie(http::Response& response, const config::Options& options,
                    const CookieInput& input, const std::optional<std::string>& domain,
                    std::int64_t now_unix) {
  std::string value;
  if (options.cookie_key.empty()) {
    const std::string content =
        fmt::format("{}|{}|{}", options.checksum_secret, input.client, input.expiry);
    log::Trace("{}|{}\n", input.client, input.expiry);
    value = fmt::format("{}.{}", input.expiry, checksum(content));
  } else {
    auto key = base64Decode(options.cookie_key);
    if (!key) {
      log::Printf("Cookie Key Error: {}\n", key.error());
      return;
    }
    const std::int64_t expiry =
        now_unix + std::chrono::duration_cast<std::chrono::seconds>(options.human_ttl).count();
    const std::string content = fmt::format("{}|{}|{}", options.checksum_secret, input.client, expiry);
    log::Trace("{}|{}\n", input.client, expiry);
    auto sealed = encrypt(content, *key);
    if (!sealed) {
      log::Printf("encrypt error: {}\n", sealed.error());
      return;
    }
    value = base64Encode(*sealed);
  }
  if (!validCookieName(options.cookie_name)) return;

  std::string header = options.cookie_name + "=" + net::queryEscape(value) + "; Path=/";
  if (domain && !domain->empty()) {
    if (validCookieDomain(*domain)) {
      header += "; Domain=" + (domain->front() == '.' ? domain->substr(1) : *domain);
    } else {
      log::Printf("invalid cookie domain {}; the cookie is set without a Domain attribute\n",
                  log::Quote(*domain));
    }
  }
  const auto max_age = std::chrono::duration_cast<std::chrono::seconds>(options.human_ttl).count();
  if (max_age > 0) {
    header += fmt::format("; Max-Age={}", max_age);
  } else if (max_age < 0) {
    header += "; Max-Age=0";
  }
  response.headers.add("Set-Cookie", header);
}

void warnAboutCookieSecrets(const config::Options& options) {
  if (options.checksum_secret.empty() && options.cookie_key.empty()) {
    log::Write(
        "warning: neither checksum-secret nor cookie-key is set: the human cookie's checksum "
        "uses no secret and can be forged by anyone\n");
  }
}

}  // namespace captcha::gate
