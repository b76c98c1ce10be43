# Build-time settings: values that belong to a deployment, not to the code.
set(OSTRELL_CLIENT_VERSION "0.9.19 (919)" CACHE STRING "Client version sent to the provider")
set(OSTRELL_CLOCK_SOURCE_URL "https://zr-vpn.example/" CACHE STRING
  "HTTPS URL whose Date header is trusted as the provider's clock (development default)")
