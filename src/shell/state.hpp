#pragma once

#include <any>
#include <map>
#include <memory>
#include <typeindex>

namespace velmora::shell {

// Typed shared state owned by the application and reachable from every callback.
class StateRegistry {
  public:
    template <class T>
    void manage(std::shared_ptr<T> state) {
        states_.insert_or_assign(std::type_index(typeid(T)), std::move(state));
    }

    template <class T>
    std::shared_ptr<T> get() const {
        auto found = states_.find(std::type_index(typeid(T)));
        if (found == states_.end()) {
            return nullptr;
        }
        return std::any_cast<std::shared_ptr<T>>(found->second);
    }

  private:
    std::map<std::type_index, std::any> states_;
};

}  // namespace velmora::shell
