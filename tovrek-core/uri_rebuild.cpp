// Text forms built from a URI's parts, the rebuilt URI without method and
// headers, and the parameter queries of the next-hop choice.
#include <fmt/format.h>

#include "tovrek-core/uri.hpp"

namespace tovrek::core {
namespace {

void append_host(std::string& out, const UriHost& host) {
  switch (host.kind) {
    case UriHost::Kind::Name: out += host.name; break;
    case UriHost::Kind::Ipv4: out += to_string(host.address); break;
    case UriHost::Kind::Ipv6: out += "[" + to_string(host.address) + "]"; break;
  }
}

void append_userinfo_hostport(std::string& out, const SipUri& u) {
  if (u.user) {
    out += *u.user;
    if (u.password) {
      out += ':';
      out += *u.password;
    }
    out += '@';
  }
  append_host(out, u.host);
  if (u.port) out += fmt::format(":{}", *u.port);
}

}  // namespace

bool SipUri::has_param(std::string_view name) const {
  auto it = Uri::params_iter(params);
  while (auto p = it.next())
    if (escaped_iequals(p->name, name)) return true;
  return false;
}

std::optional<std::string_view> SipUri::maddr() const {
  auto it = Uri::params_iter(params);
  while (auto p = it.next())
    if (escaped_iequals(p->name, "maddr")) return p->value.value_or(std::string_view{});
  return std::nullopt;
}

Host SipUri::lookup_host() const {
  if (auto m = maddr()) {
    std::string_view v = *m;
    while (!v.empty() && (v.front() == '[' || v.front() == ']')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '[' || v.back() == ']')) v.remove_suffix(1);
    if (auto ip = IpAddress::parse(v)) return {Host::Kind::Ip, {}, *ip};
    return {Host::Kind::Name, std::string(*m), {}};
  }
  if (host.kind == UriHost::Kind::Name) return {Host::Kind::Name, std::string(host.name), {}};
  return {Host::Kind::Ip, {}, host.address};
}

std::string to_string(const Host& host) {
  if (host.kind == Host::Kind::Name) return host.name;
  return host.ip.is_v6() ? "[" + to_string(host.ip) + "]" : to_string(host.ip);
}

std::string to_string(const SipUri& u) {
  std::string out = u.sips ? "sips:" : "sip:";
  append_userinfo_hostport(out, u);
  if (!u.params.empty()) {
    out += ';';
    out += u.params;
  }
  if (!u.headers.empty()) {
    out += '?';
    out += u.headers;
  }
  return out;
}

std::string to_string(const UriParts& parts) {
  if (auto* s = std::get_if<SipUri>(&parts)) return to_string(*s);
  const auto& o = std::get<OpaqueUri>(parts);
  return to_string(o.scheme) + ":" + std::string(o.rest);
}

Uri Uri::without_method_and_headers() const {
  auto p = parts();
  if (!p) return *this;
  if (p->headers.empty() && !p->has_param("method")) return *this;
  std::string out = p->sips ? "sips:" : "sip:";
  append_userinfo_hostport(out, *p);
  auto it = params_iter(p->params);
  while (auto q = it.next()) {
    if (escaped_iequals(q->name, "method")) continue;
    out += ';';
    out += q->name;
    if (q->value) {
      out += '=';
      out += *q->value;
    }
  }
  auto reread = from_owned_text(out);
  if (reread) return *reread;
  return opaque_fallback(out);
}

}  // namespace tovrek::core
