// The route table: every page and form of the wizard, by method and path after the token.
#include "app/app.h"

namespace kelvane::app {

const std::map<route, app::handler>& app::routes() {
  static const std::map<route, handler> table = {
      {{"GET", "/"}, &app::home},
      {{"GET", "/card"}, &app::cardPage},
      {{"POST", "/card"}, &app::selectCard},
      {{"GET", "/image"}, &app::imagePage},
      {{"POST", "/image"}, &app::chooseImage},
      {{"GET", "/verify"}, &app::verifyPage},
      {{"POST", "/verify/cancel"}, &app::cancelVerify},
      {{"GET", "/confirm"}, &app::confirmPage},
      {{"POST", "/confirm"}, &app::confirmWrite},
      {{"GET", "/progress"}, &app::progressPage},
      {{"POST", "/cancel"}, &app::cancelWrite},
      {{"GET", "/result"}, &app::resultPage},
      {{"POST", "/eject"}, &app::ejectCard},
      {{"POST", "/again"}, &app::writeAgain},
      {{"POST", "/next"}, &app::nextCard},
      {{"POST", "/reset"}, &app::reset},
      {{"POST", "/quit"}, &app::quitApp},
  };
  return table;
}

}  // namespace kelvane::app
