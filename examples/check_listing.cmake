# Fails unless README contains LISTING word for word.
file(READ ${README} readme)
file(READ ${LISTING} listing)
string(FIND "${readme}" "${listing}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${README} does not show ${LISTING} as it is; copy it in again")
endif()
