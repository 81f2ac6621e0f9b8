#pragma once
// AWS Signature Version 4 for the s3 service, shared by the object-storage uploads
// and the signed URLs of notifications.
#include <string>
#include <string_view>

// The lower-case hex signature of a canonical request made at date_time
// ("YYYYMMDDTHHMMSSZ", UTC) in region, with the secret key sk.
std::string s3_sign(std::string_view sk, std::string_view date_time, std::string_view region,
                    std::string_view canonical_request);
