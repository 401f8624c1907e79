// Signing in to the developer platform, the account's keys, refresh, sign-out and the login check.
//
// Each operation is a plain blocking function (the dispatcher runs it on the blocking pool). An
// operation on the stored account works on a copy and stores it only at its end, so a failing step
// never leaves a half-changed account.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "account/account.h"
#include "core/result.h"

namespace quilm::account {

inline constexpr std::string_view kNotSignedIn = "尚未登录Orvane账号";

// A live key of the platform: (keyPrefix, keyName).
using LiveRow = std::pair<std::string, std::string>;

Result<void> send_sms_code(const std::string& phone);
Result<NorvAccountView> login_sms(const std::string& phone, const std::string& code);
Result<NorvAccountView> login_password(const std::string& phone, const std::string& password);
Result<NorvAccount> finish_login(const std::string& token, const LoginUser& user);

Result<void> fetch_summary(NorvAccount& a);
Result<std::vector<LiveRow>> list_keys(const std::string& token);
bool prefix_on_platform(const std::vector<LiveRow>& rows, const NorvKey& key);
Result<void> sync_keys(NorvAccount& a);

std::optional<NorvAccountView> account_state();
Result<NorvAccountView> refresh();
Result<NorvAccountView> key_add(const std::string& name, const std::string& key);
Result<NorvAccountView> key_select(uint64_t index);
Result<NorvAccountView> key_remove(uint64_t index);
Result<void> logout();
NorvSessionCheckView session_check();
// The command's form: a fault inside the check answers {"network", "校验任务异常结束", true}.
NorvSessionCheckView session_check_command();

}  // namespace quilm::account
