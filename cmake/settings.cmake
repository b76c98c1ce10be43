# Build-time settings: values that belong to a deployment, not to the code.
set(OSTRELL_CLIENT_VERSION "0.9.19 (919)" CACHE STRING "Client version sent to the provider")
set(OSTRELL_CLOCK_SOURCE_URL "https://zr-vpn.example/" CACHE STRING
  "HTTPS URL whose Date header is trusted as the provider's clock (development default)")

# Trust anchors of the control-host check (src/authority). The defaults serve development:
# the hosts the test certificates and the simulator use, and a P-256 key whose private half
# was thrown away, so a development build trusts no downloaded manifest. A deployment sets
# its own hosts, web host and key.
set(OSTRELL_CONTROL_HOST_1 "localhost" CACHE STRING "Built-in trusted control host 1 (development default)")
set(OSTRELL_CONTROL_HOST_2 "node.test" CACHE STRING "Built-in trusted control host 2 (development default)")
set(OSTRELL_CONTROL_HOST_3 "control.zr-vpn.example" CACHE STRING
  "Built-in trusted control host 3 (development default)")
set(OSTRELL_MANIFEST_HOST "zr-vpn.example" CACHE STRING
  "Web host serving the signed manifests under /.well-known/zr/ (development default)")
set(OSTRELL_MANIFEST_PUBLIC_KEY
  "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEZSQaXH8NVo6pgPgCKcWTpQajfJ3gxVkOYsznnBIJi6MNdkYBrK9V+vVxK1P2w4v2P+yvvuslIOYQxnjer8tF3g=="
  CACHE STRING "Manifest verification key: Base64 DER SubjectPublicKeyInfo, ECDSA P-256 (development default)")

# Public what-is-my-address services the application asks, in this order; each answers the
# caller's address as plain text.
set(OSTRELL_EXTERNAL_IP_SERVICE_1 "https://api.ipify.org/" CACHE STRING "External address service 1")
set(OSTRELL_EXTERNAL_IP_SERVICE_2 "https://ifconfig.me/ip" CACHE STRING "External address service 2")
set(OSTRELL_EXTERNAL_IP_SERVICE_3 "https://icanhazip.com/" CACHE STRING "External address service 3")

# The connection mode that points the system proxy settings at a local proxy exists where
# the settings store does (the Windows registry, the GNOME proxy settings on Linux);
# elsewhere the mode is always "vpn".
if(WIN32 OR CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(_proxy_mode_default ON)
else()
  set(_proxy_mode_default OFF)
endif()
option(OSTRELL_SYSTEM_PROXY_MODE "Offer the system-proxy connection mode" ${_proxy_mode_default})

# The provider's support desk (its actions go below this path) and the page that offers the
# portable package to copies that were not installed.
set(OSTRELL_SUPPORT_URL "https://zr-vpn.example/support" CACHE STRING "Default support endpoint")
set(OSTRELL_DOWNLOAD_PAGE_URL "https://zr-vpn.example/download" CACHE STRING
  "Download page of the portable package")
